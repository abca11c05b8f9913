"""Start-up failures of the real binary: exit statuses and exact log lines."""

import os
import unittest

from gwtest import Workdir, base_env, json_lines, run_to_exit, without_ts

GUARD_LINE = ("orvik-gateway: logging setup error: ORVIK_OPS_GATEWAY_LOG_FULL_INPUT/"
              "OUTPUT requires ORVIK_OPS_GATEWAY_LOG_LEVEL=DEBUG\n")


def error_event(msg, **fields):
    event = {"level": "ERROR", "logger": "orvik_ops_gateway", "msg": msg}
    event.update(fields)
    return event


class StartupTest(unittest.TestCase):

    def setUp(self):
        self.work = Workdir()
        self.work.write("token", "# the gateway's token\nsecret\n")

    def tearDown(self):
        self.work.cleanup()

    def test_full_logging_guard_writes_the_plain_line(self):
        # The settings are never read: a missing required one is not reported.
        env = base_env(self.work, ORVIK_OPS_GATEWAY_LOG_FULL_INPUT="on",
                       ORVIK_OPS_GATEWAY_PROFILES_YAML=None)
        status, err = run_to_exit(env)
        self.assertEqual(status, 2)
        self.assertEqual(err, GUARD_LINE)

    def test_missing_settings_report_the_first_one(self):
        cases = [
            ({"ORVIK_OPS_GATEWAY_PROFILES_YAML": None,
              "ORVIK_OPS_GATEWAY_USE_CASE_DEFAULT": None},
             "Missing ORVIK_OPS_GATEWAY_PROFILES_YAML"),
            ({"ORVIK_OPS_GATEWAY_BEARER_TOKEN_FILE": "   "},
             "Missing ORVIK_OPS_GATEWAY_BEARER_TOKEN_FILE"),
            ({"ORVIK_OPS_GATEWAY_SSH_IDENTITY_FILE": None},
             "Missing ORVIK_OPS_GATEWAY_SSH_IDENTITY_FILE"),
            ({"ORVIK_OPS_GATEWAY_SSH_KNOWN_HOSTS": None},
             "Missing ORVIK_OPS_GATEWAY_SSH_KNOWN_HOSTS"),
            ({"ORVIK_OPS_GATEWAY_USE_CASE_DEFAULT": ""},
             "Missing ORVIK_OPS_GATEWAY_USE_CASE_DEFAULT"),
        ]
        for overrides, message in cases:
            with self.subTest(message=message):
                status, err = run_to_exit(base_env(self.work, **overrides))
                self.assertEqual(status, 2)
                events = [without_ts(e) for e in json_lines(err)]
                self.assertEqual(events, [error_event("config error", error=message)])

    def test_exact_config_error_line(self):
        status, err = run_to_exit(
            base_env(self.work, ORVIK_OPS_GATEWAY_PROFILES_YAML=None))
        self.assertEqual(status, 2)
        line = err.splitlines()[0]
        self.assertRegex(line, r'^\{"ts": "[0-9-]{10}T[0-9:]{8}\+0000", "level": "ERROR", '
                               r'"logger": "orvik_ops_gateway", "msg": "config error", '
                               r'"error": "Missing ORVIK_OPS_GATEWAY_PROFILES_YAML"\}$')

    def test_token_file_failures(self):
        cases = [
            (None, "failed to read bearer token"),
            ("# only a comment\n\n   \n", "bearer token is empty"),
        ]
        for content, msg in cases:
            with self.subTest(msg=msg):
                path = os.path.join(self.work.path, "token")
                if os.path.exists(path):
                    os.remove(path)
                if content is not None:
                    self.work.write("token", content)
                status, err = run_to_exit(base_env(self.work))
                self.assertEqual(status, 2)
                events = [without_ts(e) for e in json_lines(err)]
                self.assertEqual(len(events), 1, events)
                self.assertEqual(events[0]["msg"], msg)
                if content is None:
                    self.assertEqual(list(events[0]), ["level", "logger", "msg", "error"])
                    self.assertIn(path, events[0]["error"])
                else:
                    self.assertEqual(events[0], error_event(msg))

    def test_critical_level_writes_nothing(self):
        status, err = run_to_exit(base_env(
            self.work, ORVIK_OPS_GATEWAY_LOG_LEVEL="CRITICAL",
            ORVIK_OPS_GATEWAY_PROFILES_YAML=None))
        self.assertEqual(status, 2)
        self.assertEqual(err, "")

    def test_environment_file_supplies_settings_without_replacing(self):
        cfg = self.work.write("gateway.cfg",
                              "ORVIK_OPS_GATEWAY_LOG_LEVEL=debug\n"
                              "export ORVIK_OPS_GATEWAY_BEARER_TOKEN_FILE='%s/nope'\n"
                              "ORVIK_OPS_GATEWAY_USE_CASE_DEFAULT=from-file\n"
                              % self.work.path)
        # The process environment wins, even when its value is empty.
        env = base_env(self.work, ORVIK_OPS_GATEWAY_CFG=cfg,
                       ORVIK_OPS_GATEWAY_BEARER_TOKEN_FILE=None,
                       ORVIK_OPS_GATEWAY_USE_CASE_DEFAULT="")
        status, err = run_to_exit(env)
        self.assertEqual(status, 2)
        events = [without_ts(e) for e in json_lines(err)]
        self.assertEqual(events, [error_event(
            "config error", error="Missing ORVIK_OPS_GATEWAY_USE_CASE_DEFAULT")])

    def test_environment_file_feeds_the_log_set_up(self):
        cfg = self.work.write("gateway.cfg", "ORVIK_OPS_GATEWAY_LOG_FULL_OUTPUT=yes\n")
        status, err = run_to_exit(base_env(self.work, ORVIK_OPS_GATEWAY_CFG=cfg))
        self.assertEqual(status, 2)
        self.assertEqual(err, GUARD_LINE)

    def test_undecodable_environment_file_is_an_uncaught_failure(self):
        cfg = self.work.write("gateway.cfg", b"ORVIK_OPS_GATEWAY_LOG_LEVEL=\xff\n")
        status, err = run_to_exit(base_env(self.work, ORVIK_OPS_GATEWAY_CFG=cfg))
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("orvik-gateway: "), err)
        self.assertNotIn('"level"', err)


if __name__ == "__main__":
    unittest.main()
