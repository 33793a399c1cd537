"""Every benchmark the README names, run once on the programs of this build
with its shortest settings: it completes and prints its tables. Their
figures are for people to read (a sanitizer build on a shared machine says
nothing of speed); this run keeps the scripts working as the programs and
the helpers they share change. Each runs in a network namespace of its own."""
import os
import re
import signal
import subprocess
import sys

import pytest

from conftest import BINARY_DIR, SOURCE_DIR

BUILD = str(BINARY_DIR)

# script: (arguments, the header of each table it prints). Where --before
# (another build tree beside) has tables and ports of its own, it is given
# this build again; bench-es-stall and bench-es-relays only run the same
# steps once more for it.
BENCHMARKS = {
    "streaming/tests/mux/bench-mux-vs-ffmpeg.py": (
        ["--runs", "1", "--no-instructions"], ["| | TSMultiplexorTSTD |"]),
    "streaming/tests/chains/bench-pacing-vs-ffmpeg.py": (
        ["--seconds", "2"], ["| sender | datagrams |"]),
    "streaming/tests/serving/bench-es-vs-proxy.py": (
        ["--clients", "1", "--window", "1", "--policy", "normal"], ["| clients | ES serving CPU % |"]),
    "sim/flowhost/bench-relays.py": (
        ["--seconds", "2", "--before", BUILD], ["| sender | CPU (% of a core) |", "| goal | measured | met |",
                                                "| flowhost | CPU (% of a core) | x ffmpeg |"]),
    "sim/flowhost/bench-idle.py": (
        ["--window", "1", "--settle", "0", "--before", BUILD], ["| flowhost | CPU (% of a core) | goal |",
                                                                "| flowhost | goal | before: CPU |"]),
    "sim/flowhost/bench-es.py": (
        ["--window", "1"], ["| measure | flowhost --mode es | live555ProxyServer |"]),
    "sim/flowhost/bench-es-stall.py": (
        ["--clients", "2", "--stuck", "1", "--stop-after", "1", "--seconds", "3", "--processes", "1", "--quiet-only"],
        ["| run | flowhost |"]),
    "sim/flowhost/bench-es-relays.py": (
        ["--relays", "1", "--settle", "1"], ["| flowhost | mode |"]),
    "sim/bench-card.py": (
        ["--window", "1", "--settle", "0", "--minutes", "0.01", "--sample", "1", "--before", BUILD],
        ["| process | CPU (% of a core) |", "| program | before: CPU (% of a core) |", "| minute | flowhost RSS"]),
}

# A benchmark's own limit: one that hangs is ended with what it printed.
LIMIT = 400


def test_the_readme_names_every_benchmark_and_each_runs_here():
    named = set(re.findall(r"\bbench-[\w-]+\.py", (SOURCE_DIR / "README.md").read_text()))
    files = set()
    for _, folders, names in os.walk(SOURCE_DIR):
        folders[:] = [f for f in folders if not f.startswith((".", "build"))]  # not the build trees
        files |= {name for name in names if re.match(r"bench-[\w-]+\.py$", name)}
    assert named == files == {os.path.basename(script) for script in BENCHMARKS}


def tables(output):
    """{header line: rows} of the markdown tables in `output`."""
    lines = output.splitlines()
    found = {}
    for i, line in enumerate(lines[:-1]):
        if line.startswith("|") and re.match(r"\|[-:|]+\|$", lines[i + 1]) and not re.match(r"\|[-:|]+\|$", line):
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                rows.append(row)
            found[line] = rows
    return found


@pytest.mark.parametrize("script", list(BENCHMARKS))
def test_benchmark_completes_and_prints_its_tables(script):
    arguments, headers = BENCHMARKS[script]
    env = dict(os.environ)
    env.pop("QRD_IN_NETNS", None)  # a namespace of its own: its ports and TIME-WAITs stay there
    run = subprocess.Popen([str(SOURCE_DIR / "tests/netns-run"), sys.executable, str(SOURCE_DIR / script),
                            "--build", BUILD] + arguments, cwd=SOURCE_DIR, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        output, _ = run.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
        output, _ = run.communicate()
        pytest.fail("%s still ran after %d s; its output:\n%s" % (script, LIMIT, output[-6000:]))
    assert run.returncode == 0, "%s ended with status %d:\n%s" % (script, run.returncode, output[-6000:])
    printed = tables(output)
    for header in headers:
        rows = [rows for line, rows in printed.items() if line.startswith(header)]
        assert rows and rows[0], "%s printed no table \"%s ...\":\n%s" % (script, header, output[-6000:])
