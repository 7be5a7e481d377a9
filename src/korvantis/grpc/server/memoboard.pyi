# Type stubs of korvantis.grpc.server.memoboard, written by tools/stubgen.py from its declared signatures.

class State:
    """The record of the last transition that `Relaygate` keeps for the `State` RPC: five
    values, `state`, `action`, `reward`, `action_next` and `state_next` (all None by
    default), stored as given, never copied or checked. The servicer makes a new record at
    every `Reset` (holding the first observation as `state`) and updates it at every step."""
    def __init__(self, state=None, action=None, reward=None, action_next=None, state_next=None) -> None: ...
    def update(self, state, action, reward) -> None:
        """Shift in the newest transition and return None: `state` and `action` take the previous
        `state_next` and `action_next`, then `reward`, `action_next` and `state_next` take the
        arguments `reward`, `action` and `state`. The previous `state`, `action` and `reward`
        are dropped."""
