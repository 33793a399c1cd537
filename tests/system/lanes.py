"""A test module's slow work done once or side by side: media made once into
the build's media folder, and real-time work (relays captured, clients
recorded) in the background, so that a module's waits on real time overlap;
each test still judges its own case."""
import hashlib
import pathlib
import shutil
import tempfile
import threading

from conftest import BINARY_DIR


def made_once(name, recipe, make):
    """The folder <build>/media/<name>-<hash of `recipe`>, which make(folder)
    fills the first time (a folder that is there is kept: what makes it is
    in `recipe`)."""
    directory = BINARY_DIR / "media" / ("%s-%s" % (name, hashlib.sha1(repr(recipe).encode()).hexdigest()[:12]))
    if directory.exists():
        return directory
    directory.parent.mkdir(parents=True, exist_ok=True)
    made = pathlib.Path(tempfile.mkdtemp(prefix=directory.name + ".", dir=directory.parent))
    try:
        make(made)
        made.rename(directory)
    except OSError:
        if not directory.exists():
            raise
    finally:
        shutil.rmtree(made, ignore_errors=True)
    return directory


class Plan:
    """The module's real-time work (relays captured, clients recorded) done
    in the background, in lanes side by side, each lane's steps one after
    another; a test waits for its own step's result and judges it while the
    lanes go on."""

    def __init__(self):
        self.results, self.done, self.lanes = {}, {}, []

    def lane(self, steps):
        """Runs the steps [(keys, work)] in turn; work() gives {key: result}."""
        for keys, _ in steps:
            for key in keys:
                self.done[key] = threading.Event()

        def run():
            for keys, work in steps:
                try:
                    self.results.update(work())
                except BaseException as error:  # the step's tests fail with it
                    self.results.update({key: error for key in keys})
                for key in keys:
                    self.done[key].set()
        self.lanes.append(threading.Thread(target=run))
        self.lanes[-1].start()
        return self.lanes[-1]

    def result(self, key):
        assert self.done[key].wait(timeout=900), "no result of %s" % (key,)
        result = self.results.get(key, AssertionError("%s gave nothing" % (key,)))
        if isinstance(result, BaseException):
            raise result
        return result

    def join(self):
        for lane in self.lanes:
            lane.join()
