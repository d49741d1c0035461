"""A daemon thread inside a call of the package when the interpreter exits: the process exits with its main thread's
code, quietly and without waiting long, when the thread leaves the package within the exit's wait (every call of the
first test does, an exchange with a silent masking service because the exit cuts it) and when it stays blocked in a
store call (a lookup, the store's start-up and its migrations) past that wait and is answered while the interpreter
finalizes. Not promised, so not tested: a thread ended while the interpreter finalizes anywhere in the package but in
its blocking call-outs may still crash it."""
import os
import subprocess
import sys
import textwrap
import time

import pytest

RUNS = 4

# Each case sets up in the main thread, then a daemon thread makes the call over and over; the main
# thread ends normally (with the code the case gives) while the thread is inside the call. A step registered
# before the package loads runs after the package's own exit step, and says how long the exit took until then.
PRELUDE = """
import atexit, logging, os, socket, sys, threading, time, uuid
url = os.environ["DATABASE_AUTHENTICATION_URL"]
exit_began = []
atexit.register(lambda: print("exit steps took", time.monotonic() - exit_began[0], flush=True))

def store():
    from vorn_core.authentication.client.service.create_client_service import CreateClientService
    from vorn_core.authentication.client.storage.client_storage import ClientStorage
    from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository
    clients = ClientStorage(SqlAlchemyClientRepository(url))
    return clients, CreateClientService(clients).create_client("c" + uuid.uuid4().hex[:8]).api_key

def token_services():
    from vorn_core.authentication.plugin.storage.sqlalchemy.repository import SqlAlchemyThirdPartyIntegrationRepository
    from vorn_core.authentication.token.service.verify_token_service import VerifyTokenService
    from vorn_core.authentication.token.storage.repository.sqlalchemy.repository import SqlAlchemyTokenRepository
    from vorn_core.authentication.token.storage.token_storage import TokenStorage
    from vorn_core.authentication.user.service.authentication_service import AuthenticateUserService
    from vorn_core.authentication.user.service.create_user_service import CreateUserService
    from vorn_core.authentication.user.service.get_user_service import GetUserService
    from vorn_core.authentication.user.storage.repository.sqlalchemy.repository import SqlAlchemyUserRepository
    from vorn_core.authentication.user.storage.user_storage import UserStorage
    clients, key = store()
    users, tokens = UserStorage(SqlAlchemyUserRepository(url)), TokenStorage(SqlAlchemyTokenRepository(url))
    identifier = uuid.uuid4().hex + "@example.org"
    user = CreateUserService(users, clients).create_user(key, identifier)
    get_user = GetUserService(users, clients, SqlAlchemyThirdPartyIntegrationRepository(url))
    return key, identifier, user.secret, AuthenticateUserService(tokens, get_user), VerifyTokenService(tokens, clients)

def refusing_service():
    # Nothing listens on the port once it is closed: each request fails at once.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d/mask" % probe.getsockname()[1]

def silent_service():
    # Takes connections into its backlog and never answers them.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    return listener, "http://127.0.0.1:%d/mask" % listener.getsockname()[1]

def on_store(sql):
    import sqlalchemy
    engine = sqlalchemy.create_engine(url, poolclass=sqlalchemy.pool.NullPool)
    with engine.begin() as connection:
        connection.execute(sqlalchemy.text(sql))
    engine.dispose()

def loop(call):
    def work():
        while True:
            call()
    threading.Thread(target=work, daemon=True).start()
"""

CASES = {
    "client lookup by key": """
        clients, key = store()
        loop(lambda: clients.get_client_by_api_key(key))
    """,
    "client lookup by id": """
        clients, key = store()
        client_id = clients.get_client_by_api_key(key).id
        loop(lambda: clients.get_client_by_id(client_id))
    """,
    "user authentication and token check": """
        key, identifier, secret, authenticate, verify = token_services()
        loop(lambda: verify.verify_token_and_get_user_id(key, authenticate.authenticate_user(key, identifier, secret).token))
    """,
    "cache": """
        from vorn_core.helpers.cache.redis import RedisCacheService
        cache, name = RedisCacheService(), "vorn-test:exit:" + uuid.uuid4().hex
        def call():
            cache.set(name, "1")
            cache.get(name)
        loop(call)
    """,
    "masking service's call": """
        from vorn_core.logger.ner_pii_logger_handler import NerLoggerHandler
        handler = NerLoggerHandler(refusing_service(), "masked_text", True)
        loop(lambda: handler.process_message_using_ner("mail jo@example.com"))
    """,
    "masking handler on a logger, the service silent": """
        from vorn_core.logger.ner_pii_logger_handler import NerLoggerHandler
        listener, service = silent_service()
        logger = logging.getLogger("exit")
        logger.addHandler(NerLoggerHandler(service, "masked_text", True))
        loop(lambda: logger.warning("mail %s", "jo@example.com"))
    """,
    "regex masking handler called directly": """
        from vorn_core.logger.regex_pii_logger_handler import RegexLoggerHandler
        handler = RegexLoggerHandler(True)
        record = logging.LogRecord("exit", logging.WARNING, "exit.py", 1, "mail %s", ("jo@example.com",), None)
        loop(lambda: handler.handle(record))
    """,
    "migration run": """
        from sqlalchemy import create_engine
        from vorn_core.authentication.database_migration.migration import run_migrations
        engine = create_engine(url)
        loop(lambda: run_migrations(engine, 1))   # the store is at version 1: each run finds and skips its migrations
    """,
}


@pytest.fixture
def exit_env(empty_database, store_state, redis_server):
    from vorn_core.authentication.config import AuthenticationDbSettings
    from vorn_core.authentication.database import initialize_authentication_db

    initialize_authentication_db(AuthenticationDbSettings(database_authentication_url=empty_database,
                                                          auth_secret_key="test-signing-key"))
    host, port, password = redis_server
    env = dict(os.environ, DATABASE_AUTHENTICATION_URL=empty_database, AUTH_SECRET_KEY="test-signing-key",
               REDIS_HOST=host, REDIS_PORT=str(port), REDIS_DB="0")
    if password:
        env["REDIS_PASSWORD"] = password
    return env


def exits(env, code, runs):
    """Starts `runs` interpreters at once; answers each one's exit status, the seconds its exit steps took (the
    package's among them), and the end of its error output."""
    children = [subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(runs)]
    try:
        results = [(child.wait(timeout=60), child.stdout.read(), child.stderr.read()[-2000:]) for child in children]
        return [(status, float(out.split()[-1]) if out else None, err) for status, out, err in results]
    finally:
        for child in children:
            child.kill()
            child.wait()


@pytest.mark.timeout(300)
@pytest.mark.parametrize("case", CASES)
def test_a_daemon_thread_inside_a_package_call_at_exit_leaves_the_exit_to_the_main_thread(exit_env, case):
    ending = "time.sleep(0.5)\nexit_began.append(time.monotonic())\nsys.exit(7)\n"
    code = PRELUDE + textwrap.dedent(CASES[case]) + ending
    # Each call here ends in milliseconds once the exit has begun: the exit is well inside its 2 s wait.
    results = exits(exit_env, code, RUNS)
    soon = [(status, took is not None and took < 1.0, err) for status, took, err in results]
    assert soon == [(7, True, "")] * RUNS, results


def test_a_forked_child_waits_for_none_of_its_parents_threads_at_exit(fresh_python):
    # The parent's other thread is inside the package when it forks; the child has no such thread.
    code = """
        import os, threading, time, warnings
        from pydantic import BaseModel
        from vorn_core.helpers.json import to_dict
        held, inside = threading.Event(), threading.Event()
        class Slow(BaseModel):
            def model_dump(self, **options):
                inside.set()
                held.wait()
                return {}
        threading.Thread(target=to_dict, args=(Slow(),), daemon=True).start()
        inside.wait(10)
        warnings.simplefilter("ignore", DeprecationWarning)   # forking with a thread, on purpose
        started = time.monotonic()
        pid = os.fork()
        if pid == 0:
            raise SystemExit(0)   # through the interpreter's exit steps
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        print(status, time.monotonic() - started < 1.0)
        held.set()
    """
    assert fresh_python(code) == "0 True\n"


def test_imports_of_other_modules_in_other_threads_go_on_while_the_interpreter_exits():
    # The package's finder is asked about every import; a step registered before the package loaded runs
    # after the package's own exit step, and sees a daemon thread still importing.
    code = """
        import atexit, sys, threading, time
        imported = threading.Event()
        def check():
            imported.clear()
            print("imported during exit:", imported.wait(10), flush=True)
        atexit.register(check)
        import vorn_core
        def work():
            while True:
                sys.modules.pop("colorsys", None)
                import colorsys
                imported.set()
                time.sleep(0.001)
        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.2)
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "imported during exit: True\n", "")


# A store call held up by a lock another connection keeps (the statement it runs in an open transaction), answered
# only once the interpreter finalizes: the call's thread is then ended with no thread state. Each child sets up, says
# so, starts the call in a daemon thread once the lock is held, and exits with code 7 once every child's call waits
# on the lock; the lock goes `release_after` seconds into the exit: past the exit's 2 s wait, while the interpreter
# finalizes (longer with a large heap), or after the process is gone.
START_UP = """
        from vorn_core.authentication.config import AuthenticationDbSettings
        from vorn_core.authentication.database import initialize_authentication_db
        settings = AuthenticationDbSettings(database_authentication_url=url, auth_secret_key="test-signing-key")
        call = lambda: initialize_authentication_db(settings)
"""
BLOCKED_CASES = {
    "client lookup by key": ("LOCK TABLE clients IN ACCESS EXCLUSIVE MODE", """
        clients, key = store()
        call = lambda: clients.get_client_by_api_key(key)
    """),
    "client lookup by id": ("LOCK TABLE clients IN ACCESS EXCLUSIVE MODE", """
        clients, key = store()
        client_id = clients.get_client_by_api_key(key).id
        call = lambda: clients.get_client_by_id(client_id)
    """),
    "token check": ("LOCK TABLE tokens IN ACCESS EXCLUSIVE MODE", """
        key, identifier, secret, authenticate, verify = token_services()
        token = authenticate.authenticate_user(key, identifier, secret).token
        call = lambda: verify.verify_token_and_get_user_id(key, token)
    """),
    # The store is up to date: the start-up waits to read its version.
    "store start-up": ("LOCK TABLE vorn_auth_database_versions IN ACCESS EXCLUSIVE MODE", START_UP),
    # The store has no version table, and another start-up is creating one: this one waits to create it too.
    "store start-up creating the version table": ("CREATE TABLE vorn_auth_database_versions (id integer)", """
        on_store("DROP TABLE IF EXISTS vorn_auth_database_versions")
    """ + START_UP),
    # The store is back at version 0 with its tables in place: the start-up runs the first migration, which finds
    # them, and waits to record the version on the row the other connection holds.
    "migration's version record": ("SELECT version FROM vorn_auth_database_versions FOR UPDATE", """
        on_store("UPDATE vorn_auth_database_versions SET version = 0")
    """ + START_UP),
}
BLOCKED_EXIT = """
heap = [{"n": i} for i in range(int(os.environ["HEAP_OBJECTS"]))]
print("ready", flush=True)
sys.stdin.readline()
threading.Thread(target=call, daemon=True).start()
sys.stdin.readline()
exit_began.append(time.monotonic())
sys.exit(7)
"""


def tell(children):
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()


@pytest.mark.timeout(300)
@pytest.mark.parametrize(("release_after", "heap_objects"), [(2.1, 0), (2.1, 1_500_000), (4.0, 0)],
                         ids=["finalizing", "finalizing a large heap", "gone"])
@pytest.mark.parametrize("case", BLOCKED_CASES)
def test_a_store_call_answered_while_the_interpreter_finalizes_leaves_the_exit_to_the_main_thread(
        exit_env, pg_catalog, case, release_after, heap_objects):
    from sqlalchemy import create_engine, text
    from sqlalchemy.pool import NullPool

    lock, setup = BLOCKED_CASES[case]
    code = PRELUDE + textwrap.dedent(setup) + BLOCKED_EXIT
    env = dict(exit_env, HEAP_OBJECTS=str(heap_objects))
    engine = create_engine(exit_env["DATABASE_AUTHENTICATION_URL"], poolclass=NullPool)
    holder = engine.connect()
    children = [subprocess.Popen([sys.executable, "-c", code], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(RUNS)]
    waiting = ("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
               "AND wait_event_type = 'Lock'")
    try:
        assert [child.stdout.readline() for child in children] == ["ready\n"] * RUNS
        holder.execute(text(lock))
        tell(children)
        deadline = time.monotonic() + 30
        while pg_catalog(waiting)[0][0] < RUNS and time.monotonic() < deadline:
            time.sleep(0.05)
        assert pg_catalog(waiting)[0][0] == RUNS
        tell(children)
        began, exit_took = time.monotonic(), {}
        while (len(exit_took) < RUNS or holder.in_transaction()) and time.monotonic() < began + 60:
            if holder.in_transaction() and time.monotonic() >= began + release_after:
                holder.rollback()
            for child in children:
                if child not in exit_took and child.poll() is not None:
                    exit_took[child] = time.monotonic() - began
            time.sleep(0.005)
        # The 2 s wait and the finalizing (of a large heap, on a loaded machine), and nothing more.
        results = [(child.wait(timeout=5), exit_took.get(child, 60) < 3.5, child.stderr.read()[-2000:])
                   for child in children]
        assert results == [(7, True, "")] * RUNS, sorted(exit_took.values())
    finally:
        for child in children:
            child.kill()
            child.wait()
        holder.close()
        engine.dispose()
