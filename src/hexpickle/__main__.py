from hexpickle.cli import main

raise SystemExit(main())
