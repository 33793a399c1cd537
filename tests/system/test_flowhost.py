"""flowhost, the streaming service: its HTTP interface as the card firmware
drives it (curl), its answers to malformed calls, its command line and its
stop on SIGINT and SIGTERM."""
import concurrent.futures
import subprocess
import threading
import time

import pytest

from conftest import BIN, FlowhostProcess

SERVER = "rtspPort=8554&rxProt=2&txProt=2&hiLatency=0"


def test_answers_the_firmware_calls_without_a_server(flowhost):
    code, text = flowhost.curl("GET", "/server/protocolVersion")
    assert (code, text) == (200, "1.0_%d" % flowhost.process.pid)
    # The firmware's set-up relies on both.
    assert flowhost.curl("DELETE", "/server") == (200, "OK")
    assert flowhost.curl("GET", "/server/relays/hiProxy") == (200, "RELAY_STATE_INVALID")
    assert flowhost.curl("PUT", "/server", "state=start") == (404, "no server: POST /server first")
    assert flowhost.curl("PUT", "/server/relays/hiProxy", "state=start")[0] == 404


def test_maps_the_server_and_relay_calls_onto_the_manager(flowhost):
    assert flowhost.curl("POST", "/server", SERVER) == (200, "OK")
    assert flowhost.curl("POST", "/server", SERVER) == (409, "a server exists: DELETE /server first")
    assert flowhost.curl("PUT", "/server", "state=start") == (200, "OK")
    assert flowhost.curl("PUT", "/server", "state=stop") == (200, "OK")
    # Commands on a relay that does not exist answer 404 with the manager's reason.
    for method, path, body, reason in [
            ("PUT", "/server/relays/hiProxy", "state=start", "Failed StartRelay, session not found"),
            ("PUT", "/server/relays/hiProxy", "state=stop", "Failed StopRelay, session not found"),
            ("DELETE", "/server/relays/hiProxy", None, "Failed RemoveRelay, session not found"),
            ("PUT", "/server/relays/hiProxy/muxMode", "muxMode=1&muxRate=3000000", "Failed SetMuxMode, session not found"),
            ("POST", "/server/relays/hiProxy/destinationIPs", "multicastAddr=239.1.1.1&multicastPort=5000",
             "Failed AddDestinationIP, session not found")]:
        assert flowhost.curl(method, path, body) == (404, reason), path
    assert flowhost.curl("GET", "/server/relays/hiProxy") == (200, "RELAY_STATE_INVALID")
    assert flowhost.curl("DELETE", "/server") == (200, "OK")
    assert "StreamingThread::kill - SUCCEEDED" in flowhost.log()
    # And again, as the firmware does when the transport protocol changes.
    assert flowhost.curl("POST", "/server", "rtspPort=8554&rxProt=2&txProt=1&hiLatency=1") == (200, "OK")


@pytest.mark.parametrize("method,path,body,answer", [
    ("POST", "/server", "rtspPort=0&rxProt=2&txProt=2&hiLatency=0", "rtspPort must be a port from 1 to 65535"),
    ("POST", "/server", "rtspPort=8554&rxProt=4&txProt=2&hiLatency=0", "rxProt must be 1 (UDP), 2 (RTP) or 3 (TCP)"),
    ("POST", "/server", "rtspPort=8554&rxProt=2&hiLatency=0", "txProt must be 1 (UDP), 2 (RTP) or 3 (TCP)"),
    ("POST", "/server", "rtspPort=8554&rxProt=2&txProt=2&hiLatency=yes", "hiLatency must be 0 or 1"),
    ("POST", "/server", "garbage", "the body must be form fields (name=value&...)"),
    ("PUT", "/server", "state=go", "state must be start or stop"),
    ("POST", "/server/relays", "relayName=hi%2FProxy&rtspLink=rtsp://codec/hiProxy",
     "relayName must be 1 to 127 characters of A-Z, a-z, 0-9, '_', '-' or '.'"),
    ("POST", "/server/relays", "relayName=" + "x" * 128 + "&rtspLink=rtsp://codec/hiProxy",
     "relayName must be 1 to 127 characters of A-Z, a-z, 0-9, '_', '-' or '.'"),
    ("POST", "/server/relays", "relayName=hiProxy&rtspLink=http://codec/hiProxy",
     "rtspLink must be an rtsp:// URL of at most 255 printable characters"),
    ("POST", "/server/relays", "relayName=hiProxy&rtspLink=rtsp://codec/hi%20Proxy",
     "rtspLink must be an rtsp:// URL of at most 255 printable characters"),
    ("POST", "/server/relays/hiProxy/destinationIPs", "multicastAddr=239.1.1.300&multicastPort=5000",
     "multicastAddr must be a dotted IPv4 address"),
    ("POST", "/server/relays/hiProxy/destinationIPs", "multicastAddr=239.1.1.1&multicastPort=65536",
     "multicastPort must be a port from 1 to 65535"),
    ("PUT", "/server/relays/hiProxy/muxMode", "muxMode=-1&muxRate=3000000",
     "muxMode must be 0 (simple), 1 (T-STD) or 2 (T-STD low jitter)"),
    ("PUT", "/server/relays/hiProxy/muxMode", "muxMode=3&muxRate=3000000",
     "muxMode must be 0 (simple), 1 (T-STD) or 2 (T-STD low jitter)"),
    ("PUT", "/server/relays/hiProxy/muxMode", "muxMode=4294967295&muxRate=3000000",
     "muxMode must be 0 (simple), 1 (T-STD) or 2 (T-STD low jitter)"),
    ("PUT", "/server/relays/hiProxy", "state=start&state=stop", "state is given more than once"),
    ("POST", "/server/relays", "relayName=a&relayName=b&rtspLink=rtsp://codec/hiProxy",
     "relayName is given more than once"),
    ("PUT", "/server/relays/hiProxy/muxMode", "muxMode=1&muxRate=3000000&muxMode=2", "muxMode is given more than once"),
    ("PUT", "/server/relays/hiProxy/muxMode", "muxMode=1&muxRate=99999999999",
     "muxRate must be 0 (none) or from 1504 to 200000000 bit/s"),
    ("PUT", "/server/relays/hiProxy/muxMode", "muxMode=1&muxRate=1000",
     "muxRate must be 0 (none) or from 1504 to 200000000 bit/s"),
    ("PUT", "/server/relays/hiProxy", "state=%zz", "state must be start or stop"),
    ("POST", "/server/relays/hiProxy/destinationIPs", "multicastAddr=0.0.0.0&multicastPort=5000",
     "multicastAddr must be an address to send to, not 0.0.0.0"),
    ("POST", "/server/relays/hiProxy/destinationIPs", "multicastAddr=239.1.1.1&multicastPort=0",
     "multicastPort must be a port from 1 to 65535"),
])
def test_refuses_malformed_calls_with_the_field_at_fault(flowhost, method, path, body, answer):
    assert flowhost.call("POST", "/server", SERVER)[0] in (200, 409)
    code, text = flowhost.call(method, path, body)
    assert (code, text) == (400, "malformed request: " + answer)


def test_stays_up_under_bad_requests_and_parallel_calls(flowhost):
    assert flowhost.call("POST", "/server", SERVER) == (200, "OK")
    assert flowhost.call("GET", "/nothing")[0] == 404
    assert flowhost.call("PATCH", "/server")[0] == 405
    assert flowhost.call("POST", "/server/relays/hiProxy/other", "a=b")[0] == 404
    big = "relayName=" + "x" * (3 << 20)
    assert flowhost.curl("POST", "/server/relays", big)[0] == 413
    # Broken HTTP straight on the socket.
    out = subprocess.run(["sh", "-c", "printf 'NOT HTTP\\r\\n\\r\\n' | curl -s telnet://127.0.0.1:%d --max-time 3"
                          % flowhost.port], capture_output=True, text=True).stdout
    assert "400" in out
    # Calls in flight at once each get their own answer.
    calls = [("GET", "/server/protocolVersion", None), ("PUT", "/server/relays/r%d" % 1, "state=start"),
             ("GET", "/server/relays/hiProxy", None), ("PUT", "/server", "state=start")] * 5
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(lambda call: flowhost.call(*call), calls))
    assert all(a[0] == 200 for a, c in zip(answers, calls) if c[1] != "/server/relays/r1")
    assert all(a == (404, "Failed StartRelay, session not found") for a, c in zip(answers, calls)
               if c[1] == "/server/relays/r1")
    assert flowhost.process.poll() is None


@pytest.mark.parametrize("mode", ["ts", "es"])
def test_two_clients_failing_at_once_each_get_their_own_answer(card_root, mode):
    # One re-adds an existing relay while the other removes an unknown one,
    # both without pause for 10 s: each answer is the call's own, status and
    # text, as a controller that acts on them (404: make it; 500: retry) needs.
    service = FlowhostProcess(card_root, args=["--mode", mode])
    try:
        assert service.call("POST", "/server", SERVER) == (200, "OK")
        add = ("POST", "/server/relays", "relayName=dup&rtspLink=rtsp://127.0.0.1:9/none")
        assert service.call(*add) == (200, "OK")
        calls = {"add": (add, (500, "Failed AddRelay, session name is already used")),
                 "remove": (("DELETE", "/server/relays/nobody", None), (404, "Failed RemoveRelay, session not found"))}
        answers = {name: [] for name in calls}
        end = time.monotonic() + 10

        def client(name):
            call, _ = calls[name]
            while time.monotonic() < end:
                answers[name].append(service.call(*call))

        threads = [threading.Thread(target=client, args=(name,)) for name in calls]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for name, (_, expected) in calls.items():
            wrong = [answer for answer in answers[name] if answer != expected]
            assert len(answers[name]) > 20, (name, len(answers[name]))
            assert not wrong, (name, "%d of %d answers not the call's own" % (len(wrong), len(answers[name])),
                               wrong[:5])
    finally:
        assert service.stop(timeout=90) == 0


@pytest.mark.parametrize("signal_name", ["SIGINT", "SIGTERM"])
def test_stops_cleanly_on_the_stop_signals(card_root, signal_name):
    import signal
    service = FlowhostProcess(card_root)
    assert service.curl("POST", "/server", SERVER) == (200, "OK")
    assert service.stop(getattr(signal, signal_name)) == 0
    log = service.log()
    assert "StreamingThread::kill - SUCCEEDED" in log
    assert "flowhost: stopped" in log


@pytest.mark.parametrize("args,message", [
    (["--mode", "xx"], "flowhost: --mode xx: give ts or es"),
    (["--max-udp", "70000"], "flowhost: --max-udp 70000: give a payload size from 200 to 9000 bytes"),
    (["--http-port", "0"], "flowhost: --http-port 0: give a port from 1 to 65535"),
    (["--max-relays", "0"], "flowhost: --max-relays 0: give a number of relays from 1 to 1024"),
    (["--max-connections", "8"], "flowhost: --max-connections 8: give a number of connections from 16 to 65536"),
])
def test_refuses_what_its_command_line_cannot_do(args, message):
    result = subprocess.run([str(BIN / "flowhost"), *args], capture_output=True, text=True, timeout=30)
    assert result.returncode == 2
    assert message in result.stderr
