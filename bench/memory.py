"""Memory benchmark: objects made and dropped in a loop leave the process no
bigger than the same loop over plain Python objects does.

Each case makes and drops its objects N times (after a warm-up of the same
loop) and the growth of the resident set is printed beside the floor, the
growth of a loop that makes plain Python objects of about the same size
(one dict of the same properties each). The goal is an absolute allowance over
the floor, since both growths are near zero when nothing is kept.
"""

import gc
import os
import sys

from korvantis.agent.scenario.scenario import Scenario
from korvantis.agent.skill import Skill
from korvantis.decorators.trapfault import trapfault

N = 200_000
# The goal: at most this many MiB more growth than the floor.
ALLOWANCE_MIB = 4.0


def rss_mib():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / 2**20


def growth(make, n):
    for _ in range(n // 10):
        make()
    gc.collect()
    before = rss_mib()
    for _ in range(n):
        make()
    gc.collect()
    return rss_mib() - before


def reward(*args):
    return 0


def decorated_class():
    class Worker:
        @trapfault()
        def run(self):
            return __class__

    return Worker


def floor():
    return {"id": "x" * 36, "skill_name": "s", "reward_func": reward}


CASES = [
    ("Skill made and dropped", lambda: Skill("s", reward), N),
    ("Scenario made and dropped", lambda: Scenario({"x": 1}), N // 10),
    ("class with a trapfault method", decorated_class, N // 20),
]


def main():
    failed = False
    print(f"{'case':34} {'growth MiB':>11} {'floor MiB':>10}")
    for name, make, n in CASES:
        got = growth(make, n)
        base = growth(floor, n)
        ok = got <= base + ALLOWANCE_MIB
        failed |= not ok
        print(f"{name:34} {got:11.1f} {base:10.1f}  n={n}{'' if ok else '  OVER GOAL'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
