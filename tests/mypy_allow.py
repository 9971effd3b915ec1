"""What mypy accepts for restricted.decode's allow; `make lint` checks this file, not pytest.

A str would be taken as one name per character, so it must be a type error; the ignore below is
reported as unused (strict mode) if mypy ever accepts it.
"""

import datetime

from hexpickle.restricted import decode

TEXT = "80044b2a2e"

decode(TEXT, allow="datetime.date")  # type: ignore[arg-type]
decode(TEXT, allow=["datetime.date", datetime.time, datetime.datetime.fromisoformat])
decode(TEXT, allow=("datetime.date", datetime.time))
decode(TEXT, allow={"datetime.date", datetime.time})
decode(TEXT, allow=frozenset({"datetime.date"}))
decode(TEXT, allow=(name for name in ["datetime.date"]))
decode(TEXT, allow={"datetime.date": "why"}.keys())
decode(TEXT)
