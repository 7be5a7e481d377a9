# Type stubs of korvantis.utils.recipepacker, written by tools/stubgen.py from its declared signatures.

from typing import Any
from typing import Optional
import korvantis.proto.korvantis.v1.main_pb2 as api_v1

class Recipepacker:
    """Writes gymnasium environment specs (`EnvSpec`) as version-1 API messages: the host's
    answer to `Make`. Stateless; the operation is static."""
    @staticmethod
    def serialize(data: Any) -> Optional[api_v1.DataType]:
        """Return the `DataType` map message of ten attributes of the environment spec `data`:
        id, entry_point, reward_threshold, nondeterministic, max_episode_steps, order_enforce,
        autoreset, disable_env_checker, apply_api_compatibility and kwargs (autoreset and
        apply_api_compatibility as False where the installed gymnasium's `EnvSpec` has no such
        attribute). Returns None when `data` is not an `EnvSpec`. Raises ValueError
        "[Serializer] Unsupported Type: ..." for an attribute value the value writer does not
        take (a callable entry point, say), and AttributeError for a spec that lacks one."""
