"""Items as jobs for the agents of a cluster, with a real Redis server."""

import contextlib
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import unittest

import program

AGENT = os.environ["NQ_AGENT"]
UPPER = os.environ["UPPER_WORKER"]
WORKER = os.environ["CLUSTER_WORKER"]


class Cluster(program.ProgramTest):
    """Each test has a server of its own, which ends with it, as its agents do."""

    def setUp(self):
        super().setUp()
        if not shutil.which("redis-server"):
            self.skipTest("redis-server is not installed")
        self.socket = self.folder / "redis.sock"
        self.at = ("--redis", f"unix:{self.socket}", "--queue", "tests")
        self.start_redis()

    def start_beside(self, *words, **options):
        """Starts a program that does not outlive this one."""
        process = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", *words], stdin=subprocess.DEVNULL, cwd=self.folder, **options)
        self.addCleanup(self.end, process)
        return process

    @staticmethod
    def end(process):
        process.kill()
        process.wait()
        if process.stderr:
            process.stderr.close()

    def start_redis(self, *options):
        self.redis = self.start_beside(
            *("redis-server", "--port", "0", "--unixsocket", self.socket, "--save", "", "--maxmemory-policy", "noeviction"),
            *options,
            stdout=subprocess.DEVNULL,
        )
        program.wait_until(lambda: self.ask("PING"), "Redis")

    def restart_redis(self, *options):
        self.end(self.redis)
        self.start_redis(*options)

    def ask(self, command):
        """The answer, if it is a line."""
        with contextlib.suppress(OSError), socket.socket(socket.AF_UNIX) as connection:
            connection.connect(str(self.socket))
            connection.sendall(command.encode() + b"\r\n")
            answer = connection.makefile()
            line = answer.readline().strip()
            return answer.readline().strip() if line.startswith("$") else line
        return ""

    def start_agent(self, worker, *options, name="agent", **more):
        agent = self.start_beside(
            *(AGENT, *self.at, "--workers", "1", "--prefetch", "0", "--lease", "1", "--name", name),
            *(*options, "--", worker),
            stderr=subprocess.PIPE,
            **more,
        )
        self.assertIn(b"takes jobs", agent.stderr.readline())
        return agent

    def jobs_in_queue(self):
        return self.ask("XLEN nq:{tests}:jobs")

    def wait_for(self, name):
        program.wait_until((self.folder / name).exists, name)

    def words_of(self, process):
        """Waits for its end."""
        out, err = process.communicate(timeout=program.LIMIT_SECONDS)
        return program.Done(process, out, err.decode())

    def wait_for_line(self, process, text):
        for line in process.stderr:
            if text in line.decode():
                return
        self.fail("it ends without " + text)

    def logged(self, name="log"):
        """Outcomes by item, of what is not tried again."""
        lines = [json.loads(line) for line in (self.folder / name).read_text().splitlines()[1:]]
        items = [line["item"] for line in lines if line["final"]]
        self.assertEqual(len(items), len(set(items)), "an item is logged once")
        return {line["item"]: line["outcome"] for line in lines if line["final"]}

    def is_queue_file_there(self):
        return (self.folder / "log.queue").exists()


class Items(Cluster):
    def test_give_a_line_each_in_their_order(self):
        self.start_agent(UPPER)
        items = [f"item {n}" for n in range(3000)]
        done = self.run_it(*self.at, "-k", stdin="\n".join(items).encode())
        self.assertEqual(self.lines(done), [item.upper() for item in items])
        self.expect(done, 0, err="")

    def test_give_files_on_demand(self):
        self.start_agent(UPPER)
        self.expect(self.run_it(*self.at, "--results", "out", ":::", "a", "b"), 0, b"", "")
        files = {path.name: path.read_bytes() for path in (self.folder / "out").iterdir()}
        self.assertEqual(files, {"000001": b"A", "000002": b"B"})

    def test_are_tags_as_well(self):
        self.start_agent(UPPER)
        self.expect(self.run_it(*self.at, "--tag", ":::", "a b"), 0, b"a b\tA B\n", "")

    def test_may_be_blocks_of_lines(self):
        self.start_agent(UPPER)
        self.expect(self.run_it(*self.at, "-k", "--pipe", "--lines", "2", stdin=b"a\nb\nc\n"), 0, b"A\nB\nC\n", "")

    def test_fail_as_their_jobs_do(self):
        self.start_agent(UPPER)
        done = self.run_it(*self.at, "--timeout", "0.5", "--joblog", "log", ":::", "throw", "crash", "hang", "fine")
        self.assertEqual((done.status, done.out), (3, b"FINE\n"))
        self.assertIn("I do not like it", done.err)
        self.assertIn("SIGABRT", done.err)
        self.assertEqual(self.logged(), {"throw": "exception", "crash": "signal", "hang": "timeout", "fine": "done"})

    def test_are_tried_again(self):
        self.start_agent(UPPER)
        done = self.run_it(*self.at, "--retries", "1", ":::", "throw")
        self.assertEqual(done.status, 1)
        self.assertIn("attempt 1 of 2, trying again", done.err)
        self.assertIn(", attempt 2\n", done.err)

    def test_leave_scripts_that_submit_them_again(self):
        self.start_agent(UPPER)
        self.run_it(*self.at, "-q", "--keep-failed", "kept", ":::", "throw")
        self.assertIn('# How it failed: the worker\'s function threw "I do not like it"', (self.folder / "kept/000001.sh").read_text())
        again = subprocess.run([self.folder / "kept/000001.sh"], capture_output=True, check=False)
        self.assertEqual(again.returncode, 1)
        self.assertIn(b"I do not like it", again.stderr)

    def test_that_run_are_ended_by_a_failure_with_halt_now(self):
        self.start_agent(WORKER, "--workers", "2")
        process = self.start(*self.at, "--halt", "now,fail=1", ":::", "wait go", "wait fail", "wait never")
        running = self.pids_in("go.started", 1)
        os.kill(self.pids_in("fail.started", 1)[0], signal.SIGKILL)
        self.assertEqual(self.words_of(process).status, 1)
        self.assertEqual(self.jobs_in_queue(), ":0")
        self.expect_gone(running)

    def test_that_are_too_large_are_an_error(self):
        self.start_agent(UPPER)
        done = self.run_it(*self.at, stdin=b"x" * ((64 << 20) + 1))
        self.assertEqual((done.status, done.out), (255, b""))
        self.assertIn("larger than the 64 MB that a queue carries", done.err)


class LostAgents(Cluster):
    def test_are_failures_with_their_text(self):
        agent = self.start_agent(WORKER, name="host7")
        process = self.start(*self.at, "--joblog", "log", ":::", "wait go")
        self.wait_for("go.started")
        agent.kill()
        done = self.words_of(process)
        self.assertEqual(done.status, 1)
        self.assertRegex(done.err, r"nqrun: wait go: agent host7 was lost, [0-9.]+ s after its last sign of life")
        self.assertEqual(self.logged(), {"wait go": "lost"})

    def test_cost_nothing_where_others_are_and_items_are_tried_again(self):
        agent = self.start_agent(WORKER, name="first")
        process = self.start(*self.at, "--retries", "1", ":::", "wait go")
        self.wait_for("go.started")
        self.start_agent(WORKER, name="second")
        agent.kill()
        self.write("go", "")
        done = self.words_of(process)
        self.expect(done, 0, b"waited\n")
        self.assertIn("agent first was lost", done.err)


class Signals(Cluster):
    def start_three(self):
        self.start_agent(WORKER)
        process = self.start(*self.at, "--joblog", "log", ":::", "wait go", "echo a", "echo b")
        self.running = self.pids_in("go.started", 1)
        program.wait_until(lambda: self.jobs_in_queue() == ":3", "the jobs")
        return process

    def test_first_lets_agents_finish_what_they_have(self):
        process = self.start_three()
        process.send_signal(signal.SIGINT)
        self.wait_for_line(process, "interrupted: nothing new is started; waiting for the items that agents have")
        program.wait_until(lambda: self.jobs_in_queue() == ":1", "the others' leaving")
        self.write("go", "")
        self.expect(self.words_of(process), -signal.SIGINT, b"waited\n")
        self.assertEqual(self.logged(), {"wait go": "done"})
        self.assertFalse(self.is_queue_file_there())
        done = self.run_it(*self.at, "--joblog", "log", "--resume", "-k", ":::", "wait go", "echo a", "echo b")
        self.expect(done, 0, b"a\nb\n")

    def test_second_takes_all_out_of_the_queue(self):
        process = self.start_three()
        process.send_signal(signal.SIGINT)
        self.wait_for_line(process, "interrupted")
        process.send_signal(signal.SIGINT)
        self.expect(self.words_of(process), -signal.SIGINT, b"")
        self.assertEqual(self.jobs_in_queue(), ":0")
        self.expect_gone(self.running)

    def test_ends_a_run_without_agents_at_once(self):
        process = self.start(*self.at, ":::", "a", "b")
        program.wait_until(lambda: self.jobs_in_queue() == ":2", "the jobs")
        process.send_signal(signal.SIGINT)
        self.expect(self.words_of(process), -signal.SIGINT, b"")
        self.assertEqual(self.jobs_in_queue(), ":0")


class KilledRuns(Cluster):
    def kill_one(self, *items):
        """A run that is killed while its first item runs, and the others wait."""
        process = self.start(*self.at, "--joblog", "log", ":::", "wait go", *items)
        self.wait_for("go.started")
        program.wait_until(lambda: self.jobs_in_queue() == f":{len(items) + 1}", "the jobs")
        process.kill()
        process.communicate()

    def resume(self, *items, options=()):
        return self.run_it(*self.at, *options, "--joblog", "log", "--resume", ":::", "wait go", *items)

    def test_are_taken_up_while_their_items_run(self):
        self.start_agent(WORKER)
        items = [f"note n{n}" for n in range(20)]
        self.kill_one(*items)
        process = self.start(*self.at, "-k", "--joblog", "log", "--resume", ":::", "wait go", *items)
        program.wait_until(lambda: self.ask("HGET nq:{tests}:runs count") == "2", "the next run")
        self.write("go", "")
        self.expect(self.words_of(process), 0, b"waited\n" + b"noted\n" * 20, "")
        self.assertEqual(set(self.logged().values()), {"done"})
        for n in range(20):
            self.assertEqual((self.folder / f"n{n}").read_text(), "run\n", "each has run once")
        self.assertFalse(self.is_queue_file_there())

    def test_are_taken_up_when_all_has_ended(self):
        agent = self.start_agent(WORKER)
        self.kill_one("note a", "crash")
        self.write("go", "")
        program.wait_until(lambda: self.jobs_in_queue() == ":0", "the end of the jobs")
        agent.terminate()
        agent.wait()
        # One at a time, so that outcomes are there before their items are read.
        done = self.resume("note a", "crash", options=["-j1"])
        self.assertEqual((done.status, sorted(self.lines(done))), (1, ["noted", "waited"]))
        self.assertEqual(self.logged(), {"wait go": "done", "note a": "done", "crash": "signal"})
        self.assertEqual((self.folder / "a").read_text(), "run\n")

    def test_keep_outcomes_of_items_that_the_next_run_is_killed_before_it_has_read(self):
        self.start_agent(WORKER)
        items = ["crash", "wait go", "note a", "note b"]
        process = self.start(*self.at, "--joblog", "log", ":::", *items)
        self.wait_for("go.started")
        program.wait_until(lambda: "crash" in self.logged(), "the failure")
        process.kill()
        process.communicate()
        self.write("go", "")
        program.wait_until(lambda: self.jobs_in_queue() == ":0", "the end of the jobs")
        process = self.start(*self.at, "--joblog", "log", "--resume-failed", stdin=subprocess.PIPE)
        process.stdin.write(b"crash\n")
        process.stdin.flush()
        self.wait_for_line(process, "crash: ")  # its first item has run again
        process.kill()
        process.communicate()
        self.expect(self.run_it(*self.at, "--joblog", "log", "--resume", "-k", ":::", *items), 0, b"waited\nnoted\nnoted\n")
        self.assertEqual((self.folder / "a").read_text(), "run\n")
        self.assertEqual((self.folder / "b").read_text(), "run\n")

    def test_are_sent_again_where_they_had_taken_items_out_of_the_queue(self):
        process = self.start(*self.at, "--joblog", "log", ":::", "echo a")
        program.wait_until(lambda: self.jobs_in_queue() == ":1", "the job")
        process.kill()
        process.communicate()
        name, _, job = (self.folder / "log.queue").read_text().split()[6:9]
        # As a Ctrl-C does it right before the kill.
        self.assertEqual(self.ask("XTRIM nq:{tests}:jobs MAXLEN 0"), ":1")
        self.assertEqual(self.ask(f"HINCRBY nq:{{tests}}:client:{name} open -1"), ":0")
        self.ask(f"XADD nq:{{tests}}:out:{name} * v 1 id {int(job, 16)} attempt 1 state cancelled reason cancelled")
        self.start_agent(WORKER)
        self.expect(self.run_it(*self.at, "--joblog", "log", "--resume", ":::", "echo a"), 0, b"a\n", "")
        self.assertEqual(self.logged(), {"echo a": "done"})

    def test_are_sent_again_where_redis_has_lost_their_items(self):
        self.start_agent(WORKER)
        self.kill_one("echo a")
        self.restart_redis()
        self.write("go", "")
        done = self.resume("echo a")
        self.assertEqual((done.status, sorted(self.lines(done))), (0, ["a", "waited"]))

    def test_are_not_resumed_with_other_items(self):
        self.start_agent(WORKER)
        self.kill_one("echo a")
        done = self.resume("echo b")
        self.assertEqual((done.status, done.out), (255, b""))
        self.assertIn("is of other items: the item 2 that is still in the queue is not echo b", done.err)

    def test_are_resumed_until_each_item_has_run_and_is_logged_once(self):
        self.start_agent(WORKER, "--workers", "2", "--prefetch", "10")
        items = [f"note n{n}" for n in range(400)]
        words = (*self.at, "-j", "30", "--joblog", "log", "--resume", ":::", *items)
        path = self.folder / "log"
        for count in range(50, 400, 50):
            process = self.start(*words, stdout=subprocess.DEVNULL)
            program.wait_until(lambda: path.exists() and path.read_bytes().count(b"\n") > count or process.poll() is not None, f"{count} lines")
            process.kill()
            process.communicate()
        done = self.run_it(*words, stdout=subprocess.DEVNULL)
        self.expect(done, 0)
        self.assertEqual(self.logged(), {item: "done" for item in items})
        for n in range(400):
            self.assertEqual((self.folder / f"n{n}").read_text(), "run\n", f"item {n} has run once")
        self.assertFalse(self.is_queue_file_there())

    def test_keep_their_name_to_themselves_while_they_live(self):
        self.start_agent(WORKER)
        process = self.start(*self.at, "--joblog", "log", ":::", "wait go")
        self.wait_for("go.started")
        done = self.resume()
        self.assertEqual((done.status, done.out), (255, b""))
        self.assertIn("in use by another nqrun", done.err)
        self.write("go", "")
        self.expect(self.words_of(process), 0, b"waited\n", "")


class Servers(Cluster):
    def refused(self, *words, **options):
        """What is said when there is no run, which leaves nothing behind."""
        before = sorted(self.folder.iterdir())
        done = self.run_it(*words, "--joblog", "log", "--results", "out", "--keep-failed", "kept", ":::", "a", **options)
        self.assertEqual((done.status, done.out, done.err.count("\n")), (255, b"", 1), done.err)
        self.assertEqual(sorted(self.folder.iterdir()), before)
        return done.err

    def test_that_are_not_there_are_named(self):
        self.assertIn("none cannot be reached", self.refused("--redis", "unix:none", "--queue", "tests"))

    def test_with_a_wrong_address_are_refused(self):
        self.assertIn("write redis://HOST:PORT", self.refused("--redis", "head:6379", "--queue", "tests"))

    def test_never_get_a_password_by_the_command_line(self):
        self.assertIn("has a password in it", self.refused("--redis", "redis://me:secret@head", "--queue", "tests"))

    def test_that_throw_jobs_away_are_refused(self):
        self.restart_redis("--maxmemory-policy", "allkeys-lru")
        self.assertIn("set maxmemory-policy noeviction", self.refused(*self.at))

    def test_that_want_a_password_say_where_it_goes(self):
        self.restart_redis("--requirepass", "secret")
        self.assertIn("set NQ_REDIS_PASSWORD_FILE to a file that holds it", self.refused(*self.at))
        wrong = {**os.environ, "NQ_REDIS_PASSWORD": "wrong"}
        self.assertIn("refuses the password", self.refused(*self.at, env=wrong))

    def test_get_a_password_from_a_file_or_the_environment(self):
        self.restart_redis("--requirepass", "secret")
        right = {**os.environ, "NQ_REDIS_PASSWORD": "secret"}
        self.start_agent(UPPER, env=right)
        self.expect(self.run_it(*self.at, ":::", "a", env=right), 0, b"A\n", "")
        self.write("password", "secret\n")
        self.expect(self.run_it(*self.at, "--password-file", "password", ":::", "a"), 0, b"A\n", "")

    def test_without_agents_are_told_of_and_waited_for(self):
        process = self.start(*self.at, ":::", "a")
        self.wait_for_line(process, "nqrun: No agent takes jobs from this queue; start nq-agent")
        self.start_agent(UPPER)
        self.expect(self.words_of(process), 0, b"A\n")

    def test_that_are_away_are_told_of_and_waited_for(self):
        self.start_agent(WORKER)
        process = self.start(*self.at, ":::", "wait go")
        self.wait_for("go.started")
        self.end(self.redis)
        self.wait_for_line(process, "cannot be reached")
        self.start_redis()
        self.wait_for_line(process, "nqrun: goes on")
        self.write("go", "")
        self.expect(self.words_of(process), 0, b"waited\n")

    def test_that_are_away_at_the_end_may_still_have_items(self):
        process = self.start(*self.at, ":::", "a")
        program.wait_until(lambda: self.jobs_in_queue() == ":1", "the job")
        self.end(self.redis)
        process.terminate()
        done = self.words_of(process)
        self.expect(done, -signal.SIGTERM, b"")
        self.assertIn("items may still be in the queue, and run: ", done.err)


if __name__ == "__main__":
    program.main()
