"""Start-up with a faulty profiles file: the event "failed to load profiles"
with its location fields, and exit status 2."""

import os
import unittest

from gwtest import Workdir, base_env, json_lines, run_to_exit, without_ts

ENDPOINTS = "endpoints:\n  - path: /hooks/alert\n    profile: alert\n"


def failed_event(**fields):
    event = {"level": "ERROR", "logger": "orvik_ops_gateway",
             "msg": "failed to load profiles"}
    event.update(fields)
    return event


class StartupProfilesTest(unittest.TestCase):

    def setUp(self):
        self.work = Workdir()
        self.work.write("token", "secret\n")
        self.path = os.path.join(self.work.path, "profiles.yaml")

    def tearDown(self):
        self.work.cleanup()

    def run_gateway(self, content, **overrides):
        if content is not None:
            self.work.write("profiles.yaml", content)
        status, err = run_to_exit(base_env(self.work, **overrides), cwd=self.work.path)
        self.assertEqual(status, 2, err)
        return [without_ts(e) for e in json_lines(err)]

    def test_located_validation_failure(self):
        events = self.run_gateway(
            ENDPOINTS + "profiles:\n  alert:\n    target_host:\n      path: ''\n"
            "    stdin_payload: x\n")
        self.assertEqual(events, [failed_event(
            error="profile alert.target_host: path must be non-empty string",
            profiles_yaml=self.path, profiles_line_no=6,
            profiles_line="    target_host:")])

    def test_located_context_variable_and_clipped_line(self):
        comment = "  # " + "c" * 496
        events = self.run_gateway(
            ENDPOINTS + "profiles:\n  alert:\n    target_host: h\n    stdin_payload: x\n"
            "    ctx_vars:" + comment + "\n      ticket: ~\n      other: {path: ''}\n")
        self.assertEqual(events, [failed_event(
            error="profile alert: ctx_vars.ticket missing expression",
            profiles_yaml=self.path)])

        events = self.run_gateway(
            ENDPOINTS + "profiles:\n  alert:\n    target_host: h\n    stdin_payload: x\n"
            "    ctx_vars:" + comment + "\n      ticket: {path: ''}\n")
        line = "    ctx_vars:" + comment
        self.assertEqual(len(line), 513)
        self.assertEqual(events, [failed_event(
            error="profile alert.ctx_vars.ticket: path must be non-empty string",
            profiles_yaml=self.path, profiles_line_no=8,
            profiles_line=line[:400] + "...")])

    def test_unlocated_failures(self):
        cases = [
            ("", "profiles.yaml must be a mapping"),
            (ENDPOINTS + "profiles:\n  alert:\n    stdin_payload: x\n",
             "profile alert: missing target_host"),
            ("endpoints: [x]\n", "endpoint must be mapping"),
            (ENDPOINTS + "profiles:\n  alrt: {target_host: h, stdin_payload: x}\n",
             "endpoint /hooks/alert references unknown profile 'alert'"),
            (ENDPOINTS + "profiles:\n  'alert':\n    target_host: {path: ''}\n"
             "    stdin_payload: x\n",
             "profile alert.target_host: path must be non-empty string"),
        ]
        for content, message in cases:
            with self.subTest(message=message):
                events = self.run_gateway(content)
                self.assertEqual(events, [failed_event(error=message,
                                                       profiles_yaml=self.path)])

    def test_long_message_is_cut(self):
        name = "n" * 900
        events = self.run_gateway(
            "endpoints: [{path: /a, profile: %s}]\nprofiles:\n  %s: {stdin_payload: x}\n"
            % (name, name))
        message = "profile %s: missing target_host" % name
        self.assertEqual(events, [failed_event(error=message[:800] + "\u2026",
                                               profiles_yaml=self.path)])

    def test_yaml_refusal_has_line_and_column(self):
        events = self.run_gateway(ENDPOINTS + "profiles:\n  alert: a: b\n")
        self.assertEqual(len(events), 1, events)
        event = events[0]
        self.assertEqual(list(event)[3:], ["error", "profiles_yaml", "profiles_line_no",
                                           "profiles_column_no", "profiles_line"])
        self.assertTrue(event.pop("error"))
        self.assertEqual(event, failed_event(
            profiles_yaml=self.path, profiles_line_no=5, profiles_column_no=11,
            profiles_line="  alert: a: b"))

    def test_yaml_refusal_after_the_last_line_has_no_line_text(self):
        events = self.run_gateway("endpoints: [\n  {path: /a}\n")
        self.assertEqual(len(events), 1, events)
        event = events[0]
        self.assertEqual(event["profiles_line_no"], 3)
        self.assertIn("profiles_column_no", event)
        self.assertNotIn("profiles_line", event)

    def test_relative_setting(self):
        # A located or unlocated load error names the file in normal form.
        events = self.run_gateway(
            ENDPOINTS + "profiles:\n  alert:\n    target_host: {path: ''}\n"
            "    stdin_payload: x\n",
            ORVIK_OPS_GATEWAY_PROFILES_YAML="./profiles.yaml")
        self.assertEqual(events, [failed_event(
            error="profile alert.target_host: path must be non-empty string",
            profiles_yaml="profiles.yaml", profiles_line_no=6,
            profiles_line="    target_host: {path: ''}")])
        events = self.run_gateway("endpoints: []\n",
                                  ORVIK_OPS_GATEWAY_PROFILES_YAML="./profiles.yaml")
        self.assertEqual(events, [failed_event(
            error="profiles.yaml endpoints must be non-empty list",
            profiles_yaml="profiles.yaml")])

        # A plain failure keeps the setting unchanged.
        os.remove(self.path)
        events = self.run_gateway(None, ORVIK_OPS_GATEWAY_PROFILES_YAML="./profiles.yaml")
        self.assertEqual(events, [failed_event(
            error="cannot open ./profiles.yaml: No such file or directory",
            profiles_yaml="./profiles.yaml")])

    def test_invalid_utf8_is_a_plain_failure(self):
        events = self.run_gateway(b"endpoints: [caf\xe9]\n",
                                  ORVIK_OPS_GATEWAY_PROFILES_YAML="./profiles.yaml")
        self.assertEqual(events, [failed_event(
            error="cannot read ./profiles.yaml: not valid UTF-8",
            profiles_yaml="./profiles.yaml")])


if __name__ == "__main__":
    unittest.main()
