"""The skill curriculum: statistics lines, convergence and advancing."""

import pytest

import korvantis.agent.skill.skill as skill_module
from korvantis.agent.skill.skill import Skill
from korvantis.utils.math import reward_history_converged


def results(*rewards):
    return {"hist_stats": {"episode_reward": list(rewards)}}


def stats_line(skill, mean, high, low, count):
    return f'{skill.id} || {{"mean": {mean}, "max": {high}, "min": {low}, "count": {count}}}'


@pytest.fixture
def converged(monkeypatch):
    """Replaces `reward_history_converged`; `converged.answer` is what it says,
    `converged.calls` what it was asked."""

    class Fake:
        answer = True
        calls = []

        def __call__(self, threshold, history):
            self.calls.append((threshold, history))
            return self.answer

    fake = Fake()
    fake.calls = []
    monkeypatch.setattr(skill_module, "reward_history_converged", fake)
    return fake


@pytest.fixture
def curriculum(events, make_scenario):
    """A skill with the scenarios a, b and c (thresholds 10, 20, 30)."""
    skill = Skill("s", abs)
    for i, tag in enumerate("abc"):
        skill.add_scenario(make_scenario(tag, threshold=10 * (i + 1)))
    return skill


def current_tag(skill):
    return skill.get_current_scenario().sample()["tag"]


@pytest.mark.parametrize("rewards, mean, high, low", [
    ((1, 2, 3), "2", "3", "1"),            # a whole mean of integers stays an integer
    ((1.0, 2.0), "1.5", "2.0", "1.0"),
    ((1, 2), "1.5", "2", "1"),
    ((-4,), "-4", "-4", "-4"),
])
def test_statistics_line(curriculum, log, converged, rewards, mean, high, low):
    converged.answer = False
    curriculum.handle_curriculum(results(*rewards))
    assert log.calls == [(stats_line(curriculum, mean, high, low, len(rewards)),
                          ["curriculum_result"])]


def test_empty_rewards_return_the_current_scenario_at_once(curriculum, log, converged):
    scenario = curriculum.handle_curriculum(results())
    assert scenario is curriculum.scenarios[0]
    assert log.calls == [] and converged.calls == []
    assert curriculum.current_scenario_idx == 0


def test_convergence_is_asked_with_threshold_then_rewards_read_again(curriculum, log, converged):
    converged.answer = False
    reads = []

    class Stats(dict):
        def __getitem__(self, key):
            reads.append(key)
            return [5, 6] if len(reads) == 1 else [7, 8]

    assert curriculum.handle_curriculum({"hist_stats": Stats()}) is curriculum.scenarios[0]
    assert reads == ["episode_reward", "episode_reward"]
    assert converged.calls == [(10, [7, 8])]
    assert log.calls[0][0] == stats_line(curriculum, "5.5", "6", "5", 2)


def test_threshold_is_fetched_before_convergence_is_asked(events, make_scenario, monkeypatch):
    order = []

    class Ordered(Skill):
        def get_current_scenario_reward_threshold(self):
            order.append("threshold")
            return 1

    monkeypatch.setattr(skill_module, "reward_history_converged",
                        lambda t, h: order.append("converged"))
    skill = Ordered("s", abs)
    skill.add_scenario(make_scenario("a"))
    skill.handle_curriculum(results(1))
    assert order == ["threshold", "converged"]


def test_three_scenarios_converging_on_every_call(curriculum, log, converged):
    sid = curriculum.id
    tags = []
    for _ in range(4):
        log.calls.clear()
        tags.append(curriculum.handle_curriculum(results(1, 2, 3)).sample()["tag"])
        tags.append([c for c in log.calls])
    line = (stats_line(curriculum, 2, 3, 1, 3), ["curriculum_result"])
    assert tags == [
        "b", [line, (f"{sid} || Moving to next scenario! 1 out of 3",)],
        "c", [line, (f"{sid} || Moving to next scenario! 2 out of 3",)],
        "c", [line, (f"{sid} || Passed all scenarios!",)],
        "c", [line],
    ]
    assert curriculum.done_training is True and curriculum.current_scenario_idx == 2
    assert [c[0] for c in converged.calls] == [10, 20, 30, 30]


def test_unconverged_result_changes_nothing(curriculum, log, converged):
    converged.answer = 0
    assert curriculum.handle_curriculum(results(1)) is curriculum.scenarios[0]
    assert len(log.calls) == 1
    assert (curriculum.current_scenario_idx, curriculum.done_training) == (0, False)


def test_single_scenario_passes_on_first_convergence(events, log, converged, make_scenario):
    skill = Skill("s", abs)
    only = make_scenario("a")
    skill.add_scenario(only)
    assert skill.handle_curriculum(results(1)) is only
    assert log.messages[-1] == f"{skill.id} || Passed all scenarios!"
    assert (skill.current_scenario_idx, skill.done_training) == (0, True)


def test_done_skill_does_not_advance(curriculum, log, converged):
    curriculum.done_training = True
    assert curriculum.handle_curriculum(results(1)) is curriculum.scenarios[0]
    assert len(log.calls) == 1 and curriculum.current_scenario_idx == 0


def test_move_on_a_passed_skill_logs_passed_again(curriculum, log):
    for _ in range(3):
        curriculum.move_to_next_scenario()
    log.calls.clear()
    assert curriculum.move_to_next_scenario() is None
    assert log.calls == [(f"{curriculum.id} || Passed all scenarios!",)]
    assert curriculum.current_scenario_idx == 2 and curriculum.done_training is True


def test_curriculum_with_the_math_rule(events, log, make_scenario):
    """The real convergence rule: the mean of the last ten rewards reaches
    the threshold of the scenario under training."""
    assert skill_module.reward_history_converged is reward_history_converged
    skill = Skill("s", abs)
    skill.add_scenario(make_scenario("easy", threshold=5))
    skill.add_scenario(make_scenario("hard", threshold=50))

    assert current_tag_after(skill, [1, 2, 3]) == "easy"           # mean 2 < 5
    assert current_tag_after(skill, [0] * 20 + [5] * 10) == "hard"  # last ten reach 5
    assert current_tag_after(skill, [60] * 5 + [10] * 10) == "hard"  # last ten: 10 < 50
    assert not skill.done_training
    assert current_tag_after(skill, [49, 51]) == "hard"             # mean 50 reaches 50
    assert skill.done_training
    assert [m.split(" || ", 1)[1] for m in log.messages if "scenario" in m] == [
        "Moving to next scenario! 1 out of 2", "Passed all scenarios!"]


def current_tag_after(skill, rewards):
    return skill.handle_curriculum(results(*rewards)).sample()["tag"]


@pytest.mark.parametrize("train_results, error", [
    ({}, KeyError),
    ({"hist_stats": {}}, KeyError),
    (results("a", "b"), TypeError),
    (results(1, None), TypeError),
])
def test_bad_training_results(curriculum, log, train_results, error):
    with pytest.raises(error):
        curriculum.handle_curriculum(train_results)
    assert curriculum.current_scenario_idx == 0


def test_skill_without_scenarios(events, log, converged):
    skill = Skill("s", abs)
    with pytest.raises(IndexError):
        skill.handle_curriculum(results())
    assert log.calls == []
    with pytest.raises(IndexError):
        skill.handle_curriculum(results(1, 2, 3))
    assert log.calls == [(stats_line(skill, 2, 3, 1, 3), ["curriculum_result"])]
    assert converged.calls == []


def test_logger_is_read_at_each_call(curriculum, monkeypatch, record_log, converged):
    first = record_log("korvantis.agent.skill.skill")
    curriculum.handle_curriculum(results(1))
    second = record_log("korvantis.agent.skill.skill")
    curriculum.handle_curriculum(results(1))
    assert len(first.calls) == 2 and len(second.calls) == 2
