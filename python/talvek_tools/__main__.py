from talvek_tools.cli import main

raise SystemExit(main())
