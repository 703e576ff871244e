"""Camera tether mode through the test command host against the fake studio.

Each test gets its own data folder, its own fake service (own port) and its
own host process.
"""
import hashlib
import json
import os
import shutil
import time
import unittest

from harness import CommandError, Env, Fake, wait_until, write_photo

CODE = "PAIR-1234"  # the fake's pairing code for function f1 "Haldi" of wedding w1
ENDED = "Session ended, expired or permission changed. Pair again from the wedding."
INTERRUPTED = "Connection interrupted. The queue is kept on this computer; retry failed files when online."
OTHER_FUNCTION = "This camera is paired to a different function. End the old queue first."
QUIET = ("--heartbeat-period-ms", "600000")  # the heartbeat thread stays out of the way
FAST = ("--heartbeat-period-ms", "300", "--heartbeat-limit-ms", "800")


def start_args(folder, watch_exports=False):
    return {"args": {"folder": folder, "wedding_id": "w1", "wedding_title": "Asha & Vikram",
                     "function_id": "f1", "function_name": "Haldi", "include_raw": False,
                     "watch_exports": watch_exports}}


def worker_threads(host):
    """Names of the host's engine and watcher threads that exist now."""
    names = []
    task_dir = f"/proc/{host.proc.pid}/task"
    for tid in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{tid}/comm") as f:
                n = f.read().strip()
        except OSError:
            continue
        if n in ("uploader-engine", "uploader-watch"):
            names.append(n)
    return sorted(names)


def heartbeat_bodies(fake):
    return [json.loads(r["body"]) for r in fake.requests("heartbeat")]


class CameraTest(unittest.TestCase):
    def setUp(self):
        self.env = Env()
        self.fake = self.env.fake

    def tearDown(self):
        self.env.close()

    def pair(self, host):
        snap = host.call("camera_pair", {"code": CODE, "deviceName": "Studio Mac"})
        sid = snap["camera"]["id"]
        return snap, sid, self.fake.sessions()[sid]["upload_token"]

    def snapshot(self):
        return self.env.host.call("session")

    def wait_workers(self, host, expected):
        """Waits until the host's engine and watcher threads are `expected`: a
        stopped watcher is let go and ends on its own, a moment later."""
        wait_until(lambda: worker_threads(host) == expected, what=f"worker threads {expected}")


class PairTests(CameraTest):
    def test_refusals_come_in_order_and_change_nothing(self):
        self.env.write_settings(token="test-token")
        host = self.env.start_host(*QUIET)
        photos = self.env.folder("photos")
        write_photo(photos, "a.jpg", b"a" * 1000)
        write_photo(photos, "b.jpg", b"b" * 1000)
        self.fake.fault(endpoint="reserve", status=400, count=0)
        host.call("start", start_args(photos))
        wait_until(lambda: [r[1] for r in self.env.rows()] == ["failed", "failed"], what="failed rows")

        # Failed rows alone block a pairing.
        with self.assertRaises(CommandError) as cm:
            host.call("camera_pair", {"code": CODE, "deviceName": "x"})
        self.assertEqual(str(cm.exception),
                         "Finish or cancel the previous job and disconnect its camera before pairing.")

        # A job that watches its export folder is named first, rows pending or not.
        host.call("start", start_args(self.env.folder("exports"), watch_exports=True))
        with self.assertRaises(CommandError) as cm:
            host.call("camera_pair", {"code": CODE, "deviceName": "x"})
        self.assertEqual(str(cm.exception), "Stop watching the Lightroom export folder before pairing a camera.")

        self.assertEqual(self.fake.requests("pair_camera"), [])
        snap = self.snapshot()
        self.assertTrue(snap["engine_running"], "a refusal must not stop the workers")
        self.assertIsNone(snap["camera"])
        self.assertTrue(snap["job"]["watch_exports"])
        self.wait_workers(host, ["uploader-engine", "uploader-watch"])

    def test_pairing_stores_the_credential_and_empties_the_queue(self):
        self.env.write_settings(token="test-token")
        host = self.env.start_host(*QUIET)
        photos = self.env.folder("photos")
        write_photo(photos, "done.jpg", b"d" * 5000)
        host.call("start", start_args(photos))
        wait_until(lambda: [r[1] for r in self.env.rows()] == ["completed"], what="completed row")
        self.fake.clear_requests()

        snap = host.call("camera_pair", {"code": " \tPAIR-1234 \n", "deviceName": "\u2003Studio  Mac  "})

        [req] = self.fake.requests("pair_camera")
        self.assertEqual(req["body"], '{"device_name":"Studio  Mac","pairing_code":"PAIR-1234"}')
        self.assertNotIn("authorization", req["headers"], "a user's token must not travel with a pairing")

        sid = snap["camera"]["id"]
        token = self.fake.sessions()[sid]["upload_token"]
        self.assertEqual(snap["camera"]["function_id"], "f1")
        self.assertEqual(snap["camera"]["device_name"], "Studio  Mac")
        self.assertIsNone(snap["job"])
        self.assertIsNone(snap["camera_error"])
        self.assertTrue(snap["logged_in"], "the sign-in stays as it was")
        self.assertFalse(snap["engine_running"])
        self.assertEqual(snap["pending"], 0)
        self.assertNotIn(token, json.dumps(snap))
        self.wait_workers(host, [])
        self.assertEqual(self.env.rows(), [], "completed rows go with the queue")

        s = self.env.settings()
        self.assertEqual(s["camera"]["upload_token"], token)
        self.assertEqual(s["camera"]["session"]["id"], sid)
        self.assertIsNone(s["job"])
        self.assertEqual(s["token"], "test-token")

        # A paired camera blocks another pairing.
        with self.assertRaises(CommandError) as cm:
            host.call("camera_pair", {"code": CODE, "deviceName": "x"})
        self.assertEqual(str(cm.exception),
                         "Finish or cancel the previous job and disconnect its camera before pairing.")

    def test_pairing_clears_the_camera_error(self):
        host = self.env.start_host(*QUIET)
        self.pair(host)
        self.fake.fault(endpoint="heartbeat", status=403, count=1)
        self.assertEqual(host.call("camera_start", {"folder": self.env.folder("tether")})["camera_error"], ENDED)
        # Signing out ends camera mode but keeps the last camera problem on show.
        self.assertEqual(host.call("sign_out")["camera_error"], ENDED)
        snap = host.call("camera_pair", {"code": CODE, "deviceName": "again"})
        self.assertIsNone(snap["camera_error"])
        self.assertIsNotNone(snap["camera"])

    def test_failed_pairing_stores_nothing_and_leaves_workers_stopped(self):
        self.env.write_settings(token="test-token")
        host = self.env.start_host(*QUIET)
        photos = self.env.folder("photos")
        write_photo(photos, "done.jpg", b"d" * 5000)
        host.call("start", start_args(photos))
        wait_until(lambda: [r[1] for r in self.env.rows()] == ["completed"], what="completed row")
        before = self.env.settings()

        with self.assertRaises(CommandError) as cm:
            host.call("camera_pair", {"code": "WRONG", "deviceName": "x"})
        self.assertEqual(str(cm.exception), "404 Not Found: Pairing code not found or expired")

        snap = self.snapshot()
        self.assertFalse(snap["engine_running"])
        self.assertIsNone(snap["camera"])
        self.wait_workers(host, [])
        self.assertEqual(self.env.settings(), before)
        self.assertEqual([r[1] for r in self.env.rows()], ["completed"], "the queue is untouched")

    def test_a_start_during_the_pairing_call_keeps_its_job_and_the_pairing_fails(self):
        self.env.write_settings(token="test-token")
        host = self.env.start_host(*QUIET)
        photos = self.env.folder("mehendi")
        names = [f"p{i:02}.jpg" for i in range(12)]
        for i, name in enumerate(names):
            write_photo(photos, name, bytes([65 + i]) * 4000)
        # The service keeps the pairing call unanswered until the start has answered.
        self.fake.fault(endpoint="pair_camera", action="hold", count=1)
        pairing = host.send("camera_pair", {"code": CODE, "deviceName": "Studio Mac"})
        wait_until(lambda: self.fake.held("pair_camera") == 1, what="pairing call held")
        args = start_args(photos)
        args["args"].update(function_id="f2", function_name="Mehendi")
        self.assertEqual(host.call("start", args), {"enqueued": 12, "already_known": 0})
        self.fake.release_holds()
        with self.assertRaises(CommandError) as cm:
            host.wait(pairing)
        self.assertEqual(str(cm.exception), "Another upload was started while the camera was being paired; "
                                            "the pairing was not kept. Pair the camera again.")

        # The start's job goes on: its photos are sent, each once, and a new
        # one is queued by its watcher after its first look at the folder.
        wait_until(lambda: [r[1] for r in self.env.rows()] == ["completed"] * 12, timeout=60,
                   what="the start's photos completed")
        write_photo(photos, "p12.jpg", b"z" * 4000)
        wait_until(lambda: [r[1] for r in self.env.rows()] == ["completed"] * 13, timeout=60,
                   what="the watcher's new photo completed")
        stored = {}
        for key, u in self.fake.uploads().items():
            stored.setdefault(u["filename"], []).append((key.split("/")[1], u["count"]))
        self.assertEqual(sorted(stored), names + ["p12.jpg"])
        for name, copies in stored.items():
            self.assertEqual(copies, [("f2", 1)], f"{name} stored {copies}")
        snap = self.snapshot()
        self.assertIsNone(snap["camera"])
        self.assertEqual(snap["job"]["folder"], photos)
        self.assertEqual(snap["job"]["function_id"], "f2")
        self.assertTrue(snap["engine_running"])
        self.wait_workers(host, ["uploader-engine", "uploader-watch"])
        s = self.env.settings()
        self.assertIsNone(s["camera"])
        self.assertEqual(s["job"], snap["job"])


    def test_a_pairing_goes_on_after_a_cancel_or_disconnect_and_not_after_a_sign_out(self):
        # (command during the held pairing call, its arguments, the pairing's
        # error or None). A second pairing that fails stored no camera: the
        # held one goes on.
        cases = (("cancel_job", {}, None), ("camera_disconnect", {}, None),
                 ("camera_pair", {"code": "PAIR-0000", "deviceName": "Other"}, None),
                 ("sign_out", {}, "You signed out while the camera was being paired; "
                                  "the pairing was not kept. Pair the camera again."))
        for command, args, error in cases:
            with self.subTest(command=command):
                env = Env()
                try:
                    env.write_settings(token="test-token")
                    host = env.start_host(*QUIET)
                    photos = env.folder("photos")
                    write_photo(photos, "done.jpg", b"d" * 5000)
                    host.call("start", start_args(photos))
                    wait_until(lambda: [r[1] for r in env.rows()] == ["completed"], what="completed row")
                    env.fake.fault(endpoint="pair_camera", action="hold", count=1)
                    pairing = host.send("camera_pair", {"code": CODE, "deviceName": "Studio Mac"})
                    wait_until(lambda: env.fake.held("pair_camera") == 1, what="pairing call held")
                    if command == "camera_pair":
                        with self.assertRaises(CommandError):
                            host.call(command, args)
                    else:
                        host.call(command, args)
                    env.fake.release_holds()
                    if error is None:
                        snap = host.wait(pairing)
                        [sid] = env.fake.sessions()
                        self.assertEqual(snap["camera"]["id"], sid)
                        self.assertIsNone(snap["job"])
                        self.assertEqual(env.settings()["camera"]["session"]["id"], sid)
                        self.assertEqual(env.rows(), [])
                    else:
                        with self.assertRaises(CommandError) as cm:
                            host.wait(pairing)
                        self.assertEqual(str(cm.exception), error)
                        self.assertEqual(len(env.fake.sessions()), 1, "the service has paired the device")
                        snap = host.call("session")
                        self.assertIsNone(snap["camera"])
                        self.assertFalse(snap["logged_in"])
                        self.assertIsNone(env.settings()["camera"])
                    self.wait_workers(host, [])
                finally:
                    env.close()


    def test_a_pairing_is_not_kept_once_the_server_address_changed(self):
        # The pairing call is held at server A while the address changes to
        # server B: the camera A paired must not be stored with B's address,
        # and B must never see its token (the heartbeat would send it every
        # period).
        b = Fake()
        try:
            host = self.env.start_host(*FAST)
            self.fake.fault(endpoint="pair_camera", action="hold", count=1)
            pairing = host.send("camera_pair", {"code": CODE, "deviceName": "Studio Mac"})
            wait_until(lambda: self.fake.held("pair_camera") == 1, what="pairing call held")
            self.assertEqual(host.call("set_api_base", {"url": b.origin})["api_base"], b.origin)
            self.fake.release_holds()
            with self.assertRaises(CommandError) as cm:
                host.wait(pairing)
            self.assertEqual(str(cm.exception), "The server address was changed while the camera was being paired; "
                                                "the pairing was not kept. Pair the camera again.")
            [session] = self.fake.sessions().values()  # A paired the device
            snap = self.snapshot()
            self.assertIsNone(snap["camera"])
            self.assertEqual(snap["api_base"], b.origin)
            s = self.env.settings()
            self.assertIsNone(s["camera"])
            self.assertEqual(s["api_base"], b.origin)
            # A tether folder needs a pairing (its start would send the
            # session fetch and a heartbeat).
            with self.assertRaises(CommandError) as cm:
                host.call("camera_start", {"folder": self.env.folder("tether")})
            self.assertEqual(str(cm.exception), "Pair a camera first.")
            self.assertEqual(b.requests(), [], "server B was asked")
            self.assertNotIn(session["upload_token"], json.dumps(b.requests()))
        finally:
            b.stop()


class StartTests(CameraTest):
    def test_refusals(self):
        host = self.env.start_host(*QUIET)
        folder = self.env.folder("tether")
        with self.assertRaises(CommandError) as cm:
            host.call("camera_start", {"folder": folder})
        self.assertEqual(str(cm.exception), "Pair a camera first.")
        self.assertEqual(self.fake.requests(), [], "nothing is sent without a camera")

        self.pair(host)
        a_file = write_photo(folder, "x.jpg", b"x")
        for path in (a_file, os.path.join(self.env.root, "missing")):
            self.fake.clear_requests()
            with self.assertRaises(CommandError) as cm:
                host.call("camera_start", {"folder": path})
            self.assertEqual(str(cm.exception), "Choose an existing tether output folder.")
            self.assertEqual([r["endpoint"] for r in self.fake.requests()], ["camera_session"],
                             "the session is fetched first, nothing else is sent")
        self.assertIsNone(self.snapshot()["job"])

        # A session the service no longer accepts ends the command with its error.
        sid = next(iter(self.fake.sessions()))
        self.fake.update_session(sid, status="ended")
        with self.assertRaises(CommandError) as cm:
            host.call("camera_start", {"folder": folder})
        self.assertEqual(str(cm.exception), "403 Forbidden: Camera session ended")
        self.assertFalse(self.snapshot()["engine_running"])

    def test_tether_folder_uploads_with_the_camera_token(self):
        # Signed in as well: camera mode must still use the camera's token.
        self.env.write_settings(token="test-token")
        host = self.env.start_host(*QUIET)
        _, _, token = self.pair(host)
        folder = self.env.folder("tether")
        self.fake.clear_requests()

        snap = host.call("camera_start", {"folder": folder})
        self.assertEqual(snap["job"], {"folder": folder, "wedding_id": "w1", "wedding_title": "Asha & Vikram",
                                       "function_id": "f1", "function_name": "Haldi", "include_raw": False,
                                       "watch_exports": False})
        self.assertTrue(snap["engine_running"])
        self.assertIsNone(snap["camera_error"])
        self.assertEqual(self.env.settings()["job"], snap["job"])
        [hb] = self.fake.requests("heartbeat")
        self.assertEqual(hb["body"], '{"folder_ready":true,"queued":0,"state":"watching"}')
        self.assertEqual(hb["headers"]["authorization"], "Bearer " + token)

        # A tether program: one photo grows in place in short steps, one is
        # written under a temporary name and renamed into place, and a RAW
        # file lands beside them.
        one = os.urandom(3 << 20)
        two = os.urandom(700_000)
        with open(os.path.join(folder, "IMG_0001.JPG"), "wb") as f:
            for i in range(6):
                f.write(one[i * len(one) // 6:(i + 1) * len(one) // 6])
                f.flush()
                time.sleep(0.3)
        tmp = os.path.join(folder, "IMG_0002.tmp")
        with open(tmp, "wb") as f:
            for i in range(4):
                f.write(two[i * len(two) // 4:(i + 1) * len(two) // 4])
                f.flush()
                time.sleep(0.3)
        os.rename(tmp, os.path.join(folder, "IMG_0002.JPG"))
        write_photo(folder, "IMG_0003.CR2", b"raw" * 1000)

        wait_until(lambda: [r[1] for r in self.env.rows()] == ["completed", "completed"], timeout=30,
                   what="both photos completed")
        got = {u["filename"]: u for u in self.fake.uploads().values()}
        self.assertEqual(set(got), {"IMG_0001.JPG", "IMG_0002.JPG"})
        for name, data in (("IMG_0001.JPG", one), ("IMG_0002.JPG", two)):
            self.assertEqual(got[name]["sha256"], hashlib.sha256(data).hexdigest(), name)
            self.assertEqual(got[name]["size"], len(data))
            self.assertEqual(got[name]["count"], 1, f"{name} must be sent once, when complete")
        self.assertEqual({r[2] for r in self.env.rows()}, {"f1"})

        api = [r for r in self.fake.requests() if r["endpoint"] in ("reserve", "complete")]
        self.assertTrue(api)
        for r in api:
            self.assertIn(r["path"], ("/camera/uploads", "/camera/uploads/complete"))
            self.assertEqual(r["headers"]["authorization"], "Bearer " + token)
        self.assertNotIn("files-enqueued", host.event_names(), "the camera watcher only wakes the engine")
        self.assertEqual(len(self.fake.requests("heartbeat")), 1, "camera_start sends one heartbeat")

    def test_batch_for_another_function_is_refused_without_a_request(self):
        host = self.env.start_host(*QUIET)
        _, sid, _ = self.pair(host)
        # The service now reports another function for this session; the job
        # follows it, the engine stays bound to the paired function.
        self.fake.update_session(sid, function_id="f2", function_name="Mehendi")
        folder = self.env.folder("tether")
        snap = host.call("camera_start", {"folder": folder})
        self.assertEqual(snap["job"]["function_id"], "f2")
        write_photo(folder, "a.jpg", b"a" * 2000)
        wait_until(lambda: [r[1] for r in self.env.rows()] == ["failed"], what="refused row")
        self.assertEqual(self.env.rows()[0][3], "reserve: " + OTHER_FUNCTION)
        self.assertEqual(self.fake.requests("reserve"), [])
        self.assertEqual(self.fake.requests("put"), [])

    def test_changing_folder_needs_open_rows_finished(self):
        host = self.env.start_host(*QUIET)
        self.pair(host)
        first, second = self.env.folder("first"), self.env.folder("second")
        host.call("camera_start", {"folder": first})
        # The service holds the first reservation, so the row stays queued.
        self.fake.fault(endpoint="reserve", action="hold", count=1)
        write_photo(first, "a.jpg", b"a" * 2000)
        wait_until(lambda: self.fake.requests("reserve"), what="reservation in progress")
        self.assertEqual([r[1] for r in self.env.rows()], ["queued"])
        with self.assertRaises(CommandError) as cm:
            host.call("camera_start", {"folder": second})
        self.assertEqual(str(cm.exception), "Finish or cancel the current folder before changing it.")
        self.assertEqual(self.env.settings()["job"]["folder"], first)

    def test_failed_rows_do_not_block_a_new_folder_and_stay(self):
        host = self.env.start_host(*QUIET)
        self.pair(host)
        first, second = self.env.folder("first"), self.env.folder("second")
        self.fake.fault(endpoint="reserve", status=400, count=0)
        host.call("camera_start", {"folder": first})
        write_photo(first, "a.jpg", b"a" * 2000)
        wait_until(lambda: [r[1] for r in self.env.rows()] == ["failed"], what="failed row")
        snap = host.call("camera_start", {"folder": second})
        self.assertEqual(snap["job"]["folder"], second)
        self.assertEqual([r[1] for r in self.env.rows()], ["failed"])
        # The same folder written differently is no change of folder.
        self.fake.clear_faults()
        self.fake.clear_requests()
        self.fake.fault(endpoint="reserve", action="hold", count=1)
        write_photo(second, "b.jpg", b"b" * 2000)
        wait_until(lambda: self.fake.requests("reserve"), what="reservation in progress")
        self.assertIn("queued", [r[1] for r in self.env.rows()])
        snap = host.call("camera_start", {"folder": second + "//./"})
        self.assertTrue(snap["engine_running"])

    def test_a_start_held_at_the_service_is_refused_once_the_pairing_is_gone(self):
        host = self.env.start_host(*QUIET)
        self.pair(host)
        codes = self.fake.control("GET", "state")["pairing_codes"]
        codes["PAIR-5678"] = {"function_id": "f2", "label": "Camera B"}
        self.fake.control("POST", "state", {"pairing_codes": codes})
        folder = self.env.folder("tether")
        write_photo(folder, "a.jpg", b"a" * 3000)
        # The first pairing's session call is kept unanswered while the camera
        # is disconnected and paired again, with another function.
        self.fake.fault(endpoint="camera_session", action="hold", count=1)
        first = host.send("camera_start", {"folder": folder})
        wait_until(lambda: self.fake.held("camera_session") == 1, what="session call held")
        host.call("camera_disconnect")
        snap = host.call("camera_pair", {"code": "PAIR-5678", "deviceName": "Second"})
        self.assertEqual(snap["camera"]["function_id"], "f2")
        self.fake.release_holds()
        with self.assertRaises(CommandError) as cm:
            host.wait(first)
        # Named by the first of the two changes, the one that took its pairing away.
        self.assertEqual(str(cm.exception),
                         "The camera was disconnected while the tether folder was being checked; it was not started.")
        snap = self.snapshot()
        self.assertEqual(snap["camera"]["function_id"], "f2")
        self.assertIsNone(snap["job"])
        self.assertFalse(snap["engine_running"])
        self.assertIsNone(self.env.settings()["job"])
        self.wait_workers(host, [])
        self.assertEqual(self.env.rows(), [])

        # The new pairing's own start sends the photo to its function.
        snap = host.call("camera_start", {"folder": folder})
        self.assertEqual(snap["job"]["function_id"], "f2")
        wait_until(lambda: [r[1:3] for r in self.env.rows()] == [("completed", "f2")], timeout=30,
                   what="the photo completed for f2")

    def test_a_cancel_during_a_start_held_at_the_service_stands(self):
        host = self.env.start_host(*QUIET)
        self.pair(host)
        folder = self.env.folder("tether")
        names = ["a.jpg", "b.jpg", "c.jpg"]
        for i, name in enumerate(names):
            write_photo(folder, name, bytes([97 + i]) * 3000)
        host.call("camera_start", {"folder": folder})
        wait_until(lambda: [r[1] for r in self.env.rows()] == ["completed"] * 3, timeout=30,
                   what="the photos completed")
        # The same folder again; the cancel comes while its session call is held.
        self.fake.fault(endpoint="camera_session", action="hold", count=1)
        again = host.send("camera_start", {"folder": folder})
        wait_until(lambda: self.fake.held("camera_session") == 1, what="session call held")
        snap = host.call("cancel_job")
        self.assertIsNone(snap["job"])
        self.fake.release_holds()
        with self.assertRaises(CommandError) as cm:
            host.wait(again)
        self.assertEqual(str(cm.exception),
                         "The upload job was cancelled while the tether folder was being checked; it was not started.")
        snap = self.snapshot()
        self.assertIsNone(snap["job"])
        self.assertFalse(snap["engine_running"])
        self.assertIsNotNone(snap["camera"], "a cancel keeps the camera paired")
        self.assertIsNone(self.env.settings()["job"])
        # No watcher was started that could queue the photos again.
        self.wait_workers(host, [])
        self.assertEqual(self.env.rows(), [])
        self.assertEqual(sorted(u["count"] for u in self.fake.uploads().values()), [1, 1, 1])

    def test_heartbeat_time_limit(self):
        host = self.env.start_host("--heartbeat-period-ms", "600000", "--heartbeat-limit-ms", "700")
        self.pair(host)
        self.fake.fault(endpoint="heartbeat", action="hold", count=1)
        t0 = time.monotonic()
        snap = host.call("camera_start", {"folder": self.env.folder("tether")})
        elapsed = time.monotonic() - t0
        self.assertLess(elapsed, 4.0, "a heartbeat must give up at its time limit")
        self.assertEqual(snap["camera_error"], INTERRUPTED)
        self.assertTrue(snap["engine_running"], "the workers keep running")


class HeartbeatTests(CameraTest):
    def wait_heartbeat(self, pred, what):
        """Clears the log, then waits for a heartbeat whose body satisfies `pred`."""
        self.fake.clear_requests()
        return wait_until(lambda: next((b for b in heartbeat_bodies(self.fake) if pred(b)), None),
                          what=what)

    def test_states(self):
        host = self.env.start_host(*FAST)
        _, sid, token = self.pair(host)
        self.wait_heartbeat(lambda b: b == {"folder_ready": False, "queued": 0, "state": "paired"}, "paired")
        self.assertEqual(self.fake.requests("heartbeat")[0]["headers"]["authorization"], "Bearer " + token)

        folder = self.env.folder("tether")
        host.call("camera_start", {"folder": folder})
        self.wait_heartbeat(lambda b: b == {"folder_ready": True, "queued": 0, "state": "watching"}, "watching")
        # The answer replaces the stored session.
        wait_until(lambda: self.env.settings()["camera"]["session"]["folder_ready"] is True
                   and self.env.settings()["camera"]["session"]["last_seen_at"], what="stored session")
        self.assertEqual(self.env.settings()["camera"]["upload_token"], token)

        host.call("pause")
        write_photo(folder, "a.jpg", b"a" * 4000)
        self.wait_heartbeat(lambda b: b == {"folder_ready": True, "queued": 1, "state": "paused"},
                            "paused with one queued file")

        shutil.rmtree(folder)
        self.wait_heartbeat(lambda b: b["state"] == "folder_missing" and b["folder_ready"] is False,
                            "folder_missing")

    def test_refusal_stops_the_workers_and_keeps_the_credential(self):
        for status in (401, 403):
            with self.subTest(status=status):
                env = Env()
                try:
                    self.fake = env.fake
                    host = env.start_host(*FAST)
                    snap = host.call("camera_pair", {"code": CODE, "deviceName": "x"})
                    sid = snap["camera"]["id"]
                    folder = env.folder("tether")
                    host.call("camera_start", {"folder": folder})
                    self.assertEqual(worker_threads(host), ["uploader-engine", "uploader-watch"])
                    stored = env.settings()
                    if status == 403:
                        env.fake.update_session(sid, status="revoked")
                    else:
                        env.fake.update_session(sid, upload_token="replaced")
                    wait_until(lambda: host.call("session")["camera_error"] == ENDED, what="session-ended text")
                    snap = host.call("session")
                    self.assertFalse(snap["engine_running"])
                    wait_until(lambda: worker_threads(host) == [], what="workers ended")
                    after = env.settings()
                    self.assertEqual(after["camera"]["upload_token"], stored["camera"]["upload_token"])
                    self.assertEqual(after["job"], stored["job"])
                    # Heartbeats go on; with the folder ready and no engine they say "paused".
                    env.fake.clear_requests()
                    wait_until(lambda: {"folder_ready": True, "queued": 0, "state": "paused"}
                               in heartbeat_bodies(env.fake), what="paused heartbeat")
                    self.assertEqual(host.call("session")["camera_error"], ENDED)
                finally:
                    env.close()

    def test_a_refusal_for_an_earlier_pairing_leaves_the_new_one_running(self):
        host = self.env.start_host(*QUIET)
        _, old_sid, _ = self.pair(host)
        # The heartbeat at the end of this camera_start is kept unanswered
        # while the camera is disconnected, paired again and started anew.
        self.fake.fault(endpoint="heartbeat", action="hold", count=1)
        first = host.send("camera_start", {"folder": self.env.folder("first")})
        wait_until(lambda: self.fake.held("heartbeat") == 1, what="heartbeat held")
        host.call("camera_disconnect")
        _, new_sid, _ = self.pair(host)
        folder = self.env.folder("tether")
        self.assertTrue(host.call("camera_start", {"folder": folder})["engine_running"])
        # The service has ended the first pairing: the held heartbeat is answered 401.
        self.fake.update_session(old_sid, upload_token="replaced")
        self.fake.release_holds()
        host.wait(first)  # its heartbeat's answer has been dealt with

        snap = self.snapshot()
        self.assertEqual(snap["camera"]["id"], new_sid)
        self.assertIsNone(snap["camera_error"])
        self.assertTrue(snap["engine_running"])
        self.wait_workers(host, ["uploader-engine", "uploader-watch"])
        write_photo(folder, "a.jpg", b"a" * 2000)
        wait_until(lambda: [r[1] for r in self.env.rows()] == ["completed"], timeout=30,
                   what="the new pairing's photo completed")

    def test_connection_problems_keep_the_workers(self):
        host = self.env.start_host(*FAST)
        self.pair(host)
        host.call("camera_start", {"folder": self.env.folder("tether")})
        for rule in ({"status": 500}, {"action": "drop"}, {"action": "malformed"}):
            with self.subTest(rule=rule):
                self.fake.fault(endpoint="heartbeat", count=0, **rule)
                wait_until(lambda: self.snapshot()["camera_error"] == INTERRUPTED, what="connection text")
                self.assertTrue(self.snapshot()["engine_running"])
                self.assertEqual(worker_threads(host), ["uploader-engine", "uploader-watch"])
                # The next heartbeat that gets through clears it.
                self.fake.clear_faults()
                wait_until(lambda: self.snapshot()["camera_error"] is None, what="cleared text")

    def test_restart_reports_paused_until_resumed(self):
        host = self.env.start_host(*QUIET)
        self.pair(host)
        folder = self.env.folder("tether")
        host.call("camera_start", {"folder": folder})
        host.close()
        # After a restart the credential and the job come back, no engine runs.
        self.fake.clear_requests()
        host = self.env.start_host(*FAST)
        wait_until(lambda: {"folder_ready": True, "queued": 0, "state": "paused"} in heartbeat_bodies(self.fake),
                   what="paused heartbeat")
        snap = host.call("resume_pending")
        self.assertTrue(snap["engine_running"])
        self.wait_heartbeat(lambda b: b["state"] == "watching", "watching after resume")


class ResumeTests(CameraTest):
    def test_a_resume_during_another_resumes_session_call_leaves_its_workers(self):
        host = self.env.start_host(*QUIET)
        self.pair(host)
        folder = self.env.folder("tether")
        names = [f"p{i:02}.jpg" for i in range(6)]
        # Left pending by an earlier run: the service held the reservation
        # until the program ended.
        self.fake.fault(endpoint="reserve", action="hold", count=0)
        host.call("camera_start", {"folder": folder})
        for i, name in enumerate(names):
            write_photo(folder, name, bytes([65 + i]) * 4000)
        wait_until(lambda: len(self.env.rows()) == 6 and self.fake.held("reserve") >= 1, timeout=30,
                   what="the photos queued and their reservation held")
        host.close()
        self.fake.release_holds()
        self.fake.clear_requests()
        host = self.env.start_host(*QUIET)

        # The first resume's session call is held; a second resume (a page
        # loaded again) goes through and its engine reserves every photo,
        # whose sending is held.
        self.fake.fault(endpoint="camera_session", action="hold", count=1)
        self.fake.fault(endpoint="put", action="hold", count=0)
        first = host.send("resume_pending")
        wait_until(lambda: self.fake.held("camera_session") == 1, what="first session call held")
        self.assertTrue(host.call("resume_pending")["engine_running"])
        wait_until(lambda: self.fake.held("put") >= 1, timeout=30, what="transfers under way")
        self.fake.release_holds()
        snap = host.wait(first)
        self.assertTrue(snap["engine_running"])

        wait_until(lambda: [r[1] for r in self.env.rows()] == ["completed"] * 6, timeout=60,
                   what="the photos completed")
        wait_until(lambda: worker_threads(host) == ["uploader-engine", "uploader-watch"],
                   what="one engine and one watcher")
        reserved = {}
        for r in self.fake.requests("reserve"):
            for f in json.loads(r["body"])["files"]:
                reserved[f["filename"]] = reserved.get(f["filename"], 0) + 1
        self.assertEqual(reserved, {name: 1 for name in names}, "a photo was reserved twice")
        self.assertEqual(sorted(u["count"] for u in self.fake.uploads().values()), [1] * 6)
        self.assertEqual(len(self.fake.requests("camera_session")), 2)


    def test_an_engine_resumed_during_the_session_call_is_kept_and_gets_its_watcher(self):
        host = self.env.start_host(*QUIET)
        self.pair(host)
        folder = self.env.folder("tether")
        host.call("camera_start", {"folder": folder})
        host.close()
        host = self.env.start_host(*QUIET)  # the job is stored, no worker runs

        self.fake.fault(endpoint="camera_session", action="hold", count=1)
        pending = host.send("resume_pending")
        wait_until(lambda: self.fake.held("camera_session") == 1, what="session call held")
        host.call("resume")  # starts an engine alone
        self.assertEqual(worker_threads(host), ["uploader-engine"])
        self.fake.release_holds()
        self.assertTrue(host.wait(pending)["engine_running"])
        wait_until(lambda: worker_threads(host) == ["uploader-engine", "uploader-watch"],
                   what="the stored job's watcher beside the engine")
        write_photo(folder, "a.jpg", b"a" * 3000)
        wait_until(lambda: [r[1] for r in self.env.rows()] == ["completed"], timeout=30,
                   what="a new tether photo completed")


    def ended_while_away(self):
        """A run that left two photos queued (the service held their
        reservation), then the service ended the pairing's session while the
        program was not running. Answers the host started again."""
        host = self.env.start_host(*QUIET)
        self.pair(host)
        folder = self.env.folder("tether")
        self.fake.fault(endpoint="reserve", action="hold", count=0)
        host.call("camera_start", {"folder": folder})
        write_photo(folder, "a.jpg", b"a" * 3000)
        write_photo(folder, "b.jpg", b"b" * 3000)
        wait_until(lambda: len(self.env.rows()) == 2 and self.fake.held("reserve") >= 1, timeout=30,
                   what="the photos queued and their reservation held")
        host.close()
        self.fake.clear_faults()
        self.fake.update_session(next(iter(self.fake.sessions())), status="ended")
        return self.env.start_host(*QUIET)

    def test_a_session_ended_while_away_is_known_from_the_resume(self):
        host = self.ended_while_away()
        self.assertIsNone(self.snapshot()["camera_error"], "nothing is known before the service is asked")
        with self.assertRaises(CommandError) as cm:
            host.call("resume_pending")
        self.assertEqual(str(cm.exception), "403 Forbidden: Camera session ended")
        # Known at once, in the heartbeat's words; nothing started, the queue kept.
        snap = self.snapshot()
        self.assertEqual(snap["camera_error"], ENDED)
        self.assertFalse(snap["engine_running"])
        self.assertEqual(snap["pending"], 2)
        self.assertEqual(worker_threads(host), [])
        self.assertEqual(self.env.settings()["camera"]["session"]["id"], snap["camera"]["id"])
        snap = host.call("camera_disconnect")
        self.assertIsNone(snap["camera_error"])

    def test_a_refusal_about_a_pairing_disconnected_meanwhile_is_not_kept(self):
        host = self.ended_while_away()
        self.fake.fault(endpoint="camera_session", action="hold", count=1)
        pending = host.send("resume_pending")
        wait_until(lambda: self.fake.held("camera_session") == 1, what="session call held")
        host.call("camera_disconnect")
        self.fake.release_holds()
        with self.assertRaises(CommandError):
            host.wait(pending)
        snap = self.snapshot()
        self.assertIsNone(snap["camera"])
        self.assertIsNone(snap["camera_error"])


class DisconnectTests(CameraTest):
    def test_disconnect_forgets_everything_and_tells_nobody(self):
        self.env.write_settings(token="test-token")
        host = self.env.start_host(*QUIET)
        self.pair(host)
        folder = self.env.folder("tether")
        self.fake.fault(endpoint="reserve", status=400, count=0)
        self.fake.fault(endpoint="heartbeat", status=500, count=1)
        snap = host.call("camera_start", {"folder": folder})
        self.assertEqual(snap["camera_error"], INTERRUPTED)
        write_photo(folder, "a.jpg", b"a" * 2000)
        wait_until(lambda: [r[1] for r in self.env.rows()] == ["failed"], what="failed row")

        self.fake.clear_requests()
        snap = host.call("camera_disconnect")
        self.assertIsNone(snap["camera"])
        self.assertIsNone(snap["job"])
        self.assertIsNone(snap["camera_error"])
        self.assertEqual(snap["pending"], 0)
        self.assertFalse(snap["engine_running"])
        self.assertTrue(snap["logged_in"])
        self.wait_workers(host, [])
        self.assertEqual(self.fake.requests(), [])
        self.assertEqual(self.env.rows(), [])
        s = self.env.settings()
        self.assertIsNone(s["camera"])
        self.assertIsNone(s["job"])
        self.assertEqual(s["token"], "test-token")

    def test_disconnect_without_camera(self):
        host = self.env.start_host(*QUIET)
        snap = host.call("camera_disconnect")
        self.assertIsNone(snap["camera"])
        self.assertIsNone(snap["job"])
        self.assertEqual(self.fake.requests(), [])


if __name__ == "__main__":
    unittest.main()
