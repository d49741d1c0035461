"""A daemon thread that is inside a call of the package when the interpreter exits never crashes the process:
the process exits with its main thread's code, whatever the thread was doing."""
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 4

# Each case sets up in the main thread, then a daemon thread makes the call over and over; the main
# thread ends normally (with the code the case gives) while the thread is inside the call.
PRELUDE = """
import logging, os, socket, sys, threading, time, uuid
url = os.environ["DATABASE_AUTHENTICATION_URL"]

def store():
    from vorn_core.authentication.client.service.create_client_service import CreateClientService
    from vorn_core.authentication.client.storage.client_storage import ClientStorage
    from vorn_core.authentication.client.storage.repository.sqlalchemy.repository import SqlAlchemyClientRepository
    clients = ClientStorage(SqlAlchemyClientRepository(url))
    return clients, CreateClientService(clients).create_client("c" + uuid.uuid4().hex[:8]).api_key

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
        authenticate, verify = AuthenticateUserService(tokens, get_user), VerifyTokenService(tokens, clients)
        loop(lambda: verify.verify_token_and_get_user_id(key, authenticate.authenticate_user(key, identifier, user.secret).token))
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


def exit_codes(env, code, runs):
    """Starts `runs` interpreters at once; answers each one's exit status and the end of its error output."""
    children = [subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True) for _ in range(runs)]
    try:
        return [(child.wait(timeout=60), child.stderr.read()[-2000:]) for child in children]
    finally:
        for child in children:
            child.kill()
            child.wait()


@pytest.mark.timeout(300)
@pytest.mark.parametrize("case", CASES)
def test_a_daemon_thread_inside_a_package_call_at_exit_leaves_the_exit_to_the_main_thread(exit_env, case):
    code = PRELUDE + textwrap.dedent(CASES[case]) + "time.sleep(0.5)\nsys.exit(7)\n"
    assert exit_codes(exit_env, code, RUNS) == [(7, "")] * RUNS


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
