"""The README's users-and-tokens block, run as written on a new database: it
reaches its end, where the revoked token is refused, and leaves in the store
what it says it made."""

import os
import re
import subprocess
import sys

def test_the_readme_users_and_tokens_block_runs_through_to_the_revoked_token(tmp_path, empty_database, pg_catalog,
                                                                             readme_blocks):
    [code] = readme_blocks("Users and access tokens")
    # what the block's comments say its two prints show
    assert re.search(r"print\(.*# True\b", code) and re.search(r"print\(refused\)\s+# Token has been revoked\.", code)

    script = tmp_path / "users_and_tokens.py"
    script.write_text(code)
    env = {name: value for name, value in os.environ.items() if not name.startswith(("AUTH_", "DATABASE_"))}
    env.update(
        DATABASE_AUTHENTICATION_URL=empty_database,
        AUTH_SECRET_KEY="readme-signing-key",
        PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
    )
    result = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["True", "Token has been revoked."]

    # the start-up made the tables; the block's client, user and now revoked token are in them
    assert pg_catalog("SELECT name FROM clients") == [("shop",)]
    assert pg_catalog("SELECT identifier FROM users") == [("ada@example.org",)]
    assert pg_catalog("SELECT is_revoked FROM tokens") == [(True,)]
