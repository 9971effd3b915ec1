import datetime
from dataclasses import dataclass, field


@dataclass
class Session:
    user: str
    started: datetime.datetime
    roles: set[str] = field(default_factory=set)
