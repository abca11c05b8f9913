# Multi-stage build of the orvik-ops gateway.
# The build stage runs the same steps as a developer machine
# (scripts/install-deps, then `make build`); the runtime stage holds only the
# binary, its shared libraries and the OpenSSH client.

FROM debian:bookworm-slim AS build
WORKDIR /src
COPY . .
RUN scripts/install-deps && make build

FROM debian:bookworm-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      openssh-client ca-certificates libyaml-0-2 libpcre2-8-0 libcurl4 \
      libicu72 libssl3 \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --uid 10001 --home-dir /var/lib/orvik --create-home orvik
COPY --from=build /src/build/orvik-ops-gateway /usr/local/bin/orvik-ops-gateway
COPY --from=build /src/build/orvik-ops-gateway-check /usr/local/bin/orvik-ops-gateway-check
COPY examples/profiles.yaml /etc/orvik/profiles.yaml

# The token, the SSH key and known_hosts are mounted as secrets, never baked in.
ENV ORVIK_OPS_GATEWAY_LISTEN=0.0.0.0:8080 \
    ORVIK_OPS_GATEWAY_PROFILES_YAML=/etc/orvik/profiles.yaml \
    ORVIK_OPS_GATEWAY_BEARER_TOKEN_FILE=/run/secrets/orvik_gateway_token \
    ORVIK_OPS_GATEWAY_SSH_IDENTITY_FILE=/run/secrets/orvik_ssh_key \
    ORVIK_OPS_GATEWAY_SSH_KNOWN_HOSTS=/run/secrets/orvik_known_hosts \
    ORVIK_OPS_GATEWAY_USE_CASE_DEFAULT=diagnostics

USER orvik
EXPOSE 8080
ENTRYPOINT ["/usr/local/bin/orvik-ops-gateway"]
