"""The wheel installed as users install it: alone, and with each extra the project declares.

Run by scripts/check-installs.sh:

    python -I scripts/check_installs.py plan PROJECT_DIR >PLAN   (in an environment with every extra)
    python -I scripts/check_installs.py environments PLAN        (the environments to try, one a line)
    python -I scripts/check_installs.py check PLAN [EXTRA]       (in a fresh environment holding the
                                                                  wheel with EXTRA, or alone)

Nothing here names an extra. pyproject.toml declares them and what each brings; the C++ sources
say which module needs which, at their `needs_extra("...", ...)` calls. `plan` reads both, finds
what each module loads by importing it in a fresh interpreter, and so which extras each module
needs: those its own body and the bodies of the modules it loads name. It fails when a source
names an extra that pyproject.toml does not declare or `all` does not bring, or when the README's
table of extras says otherwise. `check` then holds an install to that plan: every module whose
extras' distributions are all installed (named, or brought by another extra) imports, and every
other one fails with an ImportError naming one of its missing extras. A `needs_extra` outside a
module body guards a call made later (the store's engine for a postgresql:// URL): the check
makes that call, which must work where its extra is installed and name it where it is not.
Every extra pyproject.toml declares is an environment, so none goes untried.
"""

import importlib
import importlib.metadata
import json
import os
import pathlib
import re
import sys

REGISTRATION = re.compile(r'VORN_(?:MODULE|PACKAGE|DELEGATE)\s*\(\s*\w+\s*,\s*"(vorn_core(?:\.\w+)*)"')
NEEDS_EXTRA = re.compile(r'\bneeds_extra\s*\(\s*"([^"]*)"')


# ---------------------------------------------------------------- the sources


def code_only(text):
    """`text` with its comments and the insides of its string and character
    literals blanked (same length, same line breaks), so that braces and calls
    are found only where they are code."""
    out = list(text)
    i, n = 0, len(text)

    def blank(start, end):
        for k in range(start, end):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        two = text[i : i + 2]
        if two == "//":
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(i, end)
            i = end
        elif two == "/*":
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end)
            i = end
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.index("(", i)
            closing = ")" + text[i + 2 : open_paren] + '"'
            end = text.index(closing, open_paren) + len(closing)
            blank(i + 2, end - 1)
            i = end
        elif text[i] in "\"'":
            quote, k = text[i], i + 1
            while k < n and text[k] != quote:
                k += 2 if text[k] == "\\" else 1
            blank(i + 1, k)
            i = k + 1
        else:
            i += 1
    return "".join(out)


def matching(code, start, open_char, close_char):
    """Index just past the bracket that closes the one at `start`."""
    depth = 0
    for k in range(start, len(code)):
        if code[k] == open_char:
            depth += 1
        elif code[k] == close_char:
            depth -= 1
            if depth == 0:
                return k + 1
    raise ValueError(f"no {close_char!r} closes the {open_char!r} at offset {start}")


def read_sources(source_dir):
    """The registered modules and every needs_extra call: (modules, sites), a
    site being {module, extra, where, in_body}; `module` is the module
    registered in the site's file (None in a file that registers none)."""
    modules, sites = set(), []
    for path in sorted(pathlib.Path(source_dir).rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        text = path.read_text(encoding="utf-8")
        code = code_only(text)
        bodies = []
        for found in REGISTRATION.finditer(text):
            if code[found.start()] != "V":  # inside a comment or a string
                continue
            after_macro = matching(code, code.index("(", found.start()), "(", ")")
            body_start = code.index("{", after_macro)
            bodies.append((found.group(1), body_start, matching(code, body_start, "{", "}")))
            modules.add(found.group(1))
        for found in NEEDS_EXTRA.finditer(text):
            if code[found.start()] != "n":
                continue
            line = text.count("\n", 0, found.start()) + 1
            inside = [name for name, start, end in bodies if start < found.start() < end]
            sites.append({
                "module": inside[0] if inside else (bodies[0][0] if bodies else None),
                "extra": found.group(1),
                "where": f"{path.relative_to(pathlib.Path(source_dir).parent)}:{line}",
                "in_body": bool(inside),
            })  # fmt: skip
    return sorted(modules), sites


# ---------------------------------------------------------------- pyproject.toml


def normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def declared_extras(project_dir):
    """What pyproject.toml declares, in its order: {extra: [distribution, ...]}
    (an extra that names the project's own extras expanded into theirs; a
    requirement whose environment marker does not hold here left out) and
    {extra: [the project's own extras it brings, at any depth]}."""
    import tomllib

    from packaging.requirements import Requirement

    project = tomllib.loads((pathlib.Path(project_dir) / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    own, optional = normalized(project["name"]), project["optional-dependencies"]
    distributions, brings = {}, {}

    def expand(extra, seen=()):
        if extra in seen:
            sys.exit(f"pyproject.toml: the extra {extra!r} brings itself")
        if extra not in optional:
            sys.exit(f"pyproject.toml: {seen[-1]!r} names the extra {extra!r}, which is not declared")
        names, inner = [], []
        for text in optional[extra]:
            requirement = Requirement(text)
            if normalized(requirement.name) != own:
                if requirement.marker is None or requirement.marker.evaluate({"extra": extra}):
                    names.append(normalized(requirement.name))
                continue
            for other in sorted(requirement.extras):
                expand(other, (*seen, extra))
                names += distributions[other]
                inner += [other, *brings[other]]
        distributions[extra], brings[extra] = list(dict.fromkeys(names)), list(dict.fromkeys(inner))

    for extra in optional:
        expand(extra)
    return {e: distributions[e] for e in optional}, {e: brings[e] for e in optional}


# ---------------------------------------------------------------- the README


def readme_table(project_dir):
    """{extra: [module entry, ...]} from the README's table of extras: a row
    per extra, its third column naming in backquotes the modules that need it
    (`a.b` covers a.b and the modules in it, `a.b.*` only those in it)."""
    text = (pathlib.Path(project_dir) / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## Install\n", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if line.startswith("| `") and len(cells) == 3:
            rows[cells[0].strip("`")] = [n for n in re.findall(r"`([^`]+)`", cells[2]) if n.startswith("vorn_core.")]
    return rows


def covers(entry, module):
    if entry.endswith(".*"):
        return module.startswith(entry[:-1])
    return module == entry or module.startswith(entry + ".")


# ---------------------------------------------------------------- plan


def loaded_by(modules):
    """{module: the package's modules that importing it loads}, each import in
    a process forked from this one once it has imported the package's root,
    which every import of a module in it loads first and which starts no
    thread: as in a fresh interpreter, without starting one each time."""
    import vorn_core  # noqa: F401

    loads = {}
    for module in modules:
        read, write = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(read)
            status = 0
            try:
                importlib.import_module(module)
                answer = sorted(m for m in sys.modules if m.startswith("vorn_core."))
            except BaseException as error:
                answer, status = f"{type(error).__name__}: {error}", 1
            with os.fdopen(write, "w") as out:
                json.dump(answer, out)
            os._exit(status)
        os.close(write)
        with os.fdopen(read) as answer:
            loads[module] = json.load(answer)
        if os.waitpid(child, 0)[1] != 0:
            sys.exit(f"{module} does not import with every extra installed: {loads[module]}")
    return loads


def read_project(project_dir):
    """What the project says, unchecked: pyproject.toml's extras (see declared_extras), the
    modules the sources register and their needs_extra sites (see read_sources)."""
    project_dir = pathlib.Path(project_dir)
    extras, brings = declared_extras(project_dir)
    modules, sites = read_sources(project_dir / "src")
    if len(modules) < 50:
        sys.exit(f"found only {len(modules)} modules registered under {project_dir / 'src'}")
    return extras, brings, modules, sites


def site_problems(extras, brings, sites):
    """Each needs_extra site that names an extra pyproject.toml does not declare, or `all`
    does not bring, or that guards a later call this check cannot make."""
    problems, in_all = [], set(brings.get("all", ()))
    for site in sites:
        if site["extra"] not in extras:
            problems.append(f"{site['where']}: needs_extra names {site['extra']!r}, which pyproject.toml does not declare")
        elif site["extra"] not in in_all:
            problems.append(f"{site['where']}: the extra {site['extra']!r} is not among those `all` brings")
        if not site["in_body"] and site["module"] not in TRIGGERS:
            problems.append(f"{site['where']}: a needs_extra outside a module body guards a later call, and this "
                            f"check has no way to make it (TRIGGERS, by module)")  # fmt: skip
    return problems


def derive_needs(modules, sites):
    """{module: the extras it needs at load}, those its own body and the bodies of the
    modules it loads name, and the needs_extra sites met only when called later."""
    at_load = {}
    for site in sites:
        if site["in_body"]:
            at_load.setdefault(site["module"], set()).add(site["extra"])
    loads = loaded_by(modules)
    needs = {m: sorted(set().union(*(at_load.get(n, set()) for n in {m, *loads[m]}))) for m in modules}
    later = [{"module": s["module"], "extra": s["extra"]} for s in sites if not s["in_body"]]
    return needs, later


def readme_problems(table, named, modules, needs):
    """Where the README's table of extras (see readme_table) differs from what the sources
    say: one row per extra they name (`named`), each naming the modules that need it at
    load, and only those."""
    problems = []
    if set(table) != named:
        problems.append(f"README.md's table of extras has rows {sorted(table)}; the sources name {sorted(named)}")
    for extra, entries in table.items():
        needing = {m for m in modules if extra in needs[m]}
        for entry in entries:
            covered = {m for m in modules if covers(entry, m)}
            if not covered:
                problems.append(f"README.md: `{entry}` is listed under {extra!r}, but names no module")
            elif not covered <= needing:
                problems.append(f"README.md: `{entry}` is listed under {extra!r}, but these modules in it do "
                                f"not need it: {sorted(covered - needing)}")  # fmt: skip
        uncovered = sorted(m for m in needing if not any(covers(entry, m) for entry in entries))
        if uncovered:
            problems.append(f"README.md: the row of {extra!r} does not name {uncovered}, which need it")
    return problems


def plan(project_dir):
    extras, brings, modules, sites = read_project(project_dir)
    needs, later = derive_needs(modules, sites)
    named = {s["extra"] for s in sites}
    problems = site_problems(extras, brings, sites) + readme_problems(readme_table(project_dir), named, modules, needs)
    if problems:
        sys.exit("\n".join(problems))
    json.dump({"extras": extras, "brings": brings, "needs": needs, "later": later}, sys.stdout, indent=1)
    print()


# ---------------------------------------------------------------- check


def installed(distribution):
    try:
        importlib.metadata.distribution(distribution)
        return True
    except importlib.metadata.PackageNotFoundError:
        return False


def forgetting_new_modules(attempt):
    """Runs attempt(); modules it loaded are forgotten afterwards, so the next
    attempt starts from the same state."""
    before = set(sys.modules)
    try:
        return attempt()
    finally:
        for name in set(sys.modules) - before:
            del sys.modules[name]


def refused_naming(extras, attempt):
    """None when attempt() fails with an ImportError naming one of `extras`
    (and keeping the type and name of the error it comes from); else why not."""
    try:
        forgetting_new_modules(attempt)
    except ImportError as error:
        wanted = [f"install vorn_core[{extra}]" for extra in extras]
        if not any(w in str(error) for w in wanted) or not isinstance(error.__cause__, ImportError):
            return f"{type(error).__name__}: {error} (expected it to say {' or '.join(map(repr, wanted))})"
        if error.name != error.__cause__.name or type(error) is not type(error.__cause__):
            return f"{error!r} lost the type or name of {error.__cause__!r}"
        return None
    return f"succeeded without {' or '.join(extras)}"


def make_engine():
    from vorn_core.authentication.database import DatabaseAdapter

    # Making the engine imports the driver; nothing connects.
    DatabaseAdapter.initialize("postgresql+psycopg2://check@127.0.0.1:1/check")


# The calls that reach a needs_extra outside a module body, by the module
# whose file holds it.
TRIGGERS = {"vorn_core.authentication.database": make_engine}


def check(plan_path, *named):
    plan = json.loads(pathlib.Path(plan_path).read_text(encoding="utf-8"))
    extras = plan["extras"]
    unknown = set(named) - set(extras)
    if unknown:
        sys.exit(f"unknown extras: {sorted(unknown)}")
    present = {extra for extra, distributions in extras.items() if all(map(installed, distributions))}
    failures = [f"the install lacks distributions of {extra!r}" for extra in named if extra not in present]
    served = [m for m, needs in plan["needs"].items() if set(needs) <= present]
    refused = [m for m in plan["needs"] if m not in served]
    # Everything the install serves first: the refusals below start from a
    # state that already holds every module they do not fail on.
    for module in served:
        try:
            importlib.import_module(module)
        except Exception as error:
            failures.append(f"{module}: {type(error).__name__}: {error}")
    for module in refused:
        missing = sorted(set(plan["needs"][module]) - present)
        reason = refused_naming(missing, lambda: importlib.import_module(module))
        if reason:
            failures.append(f"{module}: {reason}")
    for later in plan["later"]:
        attempt, what = TRIGGERS[later["module"]], f"{later['module']} ({later['extra']} when called)"
        if later["extra"] in present:
            try:
                forgetting_new_modules(attempt)
            except Exception as error:
                failures.append(f"{what}: {type(error).__name__}: {error}")
        elif reason := refused_naming([later["extra"]], attempt):
            failures.append(f"{what}: {reason}")
    label = "+".join(named) or "core"
    implied = {e for extra in named for e in plan["brings"][extra]}
    brought = sorted(present - set(named) - implied)
    if brought:
        label += f" (which brings {'+'.join(brought)})"
    if failures:
        print(f"{label}: {len(failures)} failed", *failures, sep="\n  ")
        sys.exit(1)
    print(f"{label}: {len(served)} modules imported, {len(refused)} refused naming their extra")


def environments(plan_path):
    print("core", *json.loads(pathlib.Path(plan_path).read_text(encoding="utf-8"))["extras"], sep="\n")


if __name__ == "__main__":
    commands = {"plan": plan, "environments": environments, "check": check}
    if len(sys.argv) < 3 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    commands[sys.argv[1]](*sys.argv[2:])
