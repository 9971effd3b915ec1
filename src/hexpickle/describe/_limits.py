"""The limits of a dry run, as one object: a description's budget, and how deep and how many
of the costlier things it follows. Tests pass their own to describe_pickle."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field
from types import MappingProxyType


@dataclass(frozen=True)
class Limits:
    #: How deep loaders within loaders are followed.
    nested_depth: int = 3
    #: The one budget of a description, nested readings included, each part a multiple of the
    #: pickle's size plus a fixed allowance: bytes that inner pickles read, stand-ins made,
    #: characters of names and effect lines, items of values looked through; and how many inner
    #: readings there are. A pickle that asks for more ends the reading, incomplete, with the
    #: reason.
    budget: Mapping[str, tuple[int, int]] = field(
        default_factory=lambda: MappingProxyType(
            {
                "bytes": (4, 1 << 16),
                "stand-ins": (4, 1 << 12),
                "characters": (64, 1 << 20),
                "items": (64, 1 << 20),
                "readings": (0, 64),
            }
        )
    )
    #: Stand-ins that a call returns are classes, as the unpickler needs for NEWOBJ; a class
    #: costs about 1.6 KB, so past this many the rest are plain objects (and a NEWOBJ on one
    #: stops the run).
    class_stand_ins: int = 10_000

    def allowance(self, part: str, size: int) -> int:
        """What a pickle of size bytes may spend of this part of the budget."""
        times, fixed = self.budget[part]
        return times * size + fixed


LIMITS = Limits()
