// run_migrations: imports every migration module of the migration directory
// by its bare file stem and applies, in order of version, each migration
// class above the database's current version, recording each one after it.
#include "toolkit/toolkit.h"

using namespace vorn;

namespace {

// The migration modules of the directory, by file name, initialisers aside.
nb::list migration_files(Call &call, nb::handle directory) {
    nb::list files;
    for (nb::handle name : module_global(call, "os").attr("listdir")(directory)) {
        nb::object text = nb::str(name);
        if (truthy(text.attr("endswith")(".py")) && !truthy(text.attr("startswith")("__")))
            files.append(text);
    }
    files.sort();
    return files;
}

// (version, discovery order, file name, class) of each migration class that
// a module defines itself: a class it only imports belongs to another file,
// and a class bound under two names is taken once.
nb::list migration_classes(Call &call, nb::handle files) {
    nb::object import_module = module_global(call, "importlib").attr("import_module");
    nb::object inspect = module_global(call, "inspect");
    nb::object base = module_global(call, "DbMigration");
    nb::list found;
    nb::set seen;
    for (nb::handle file : files) {
        nb::object stem = file[nb::slice(-3)];
        nb::object module = import_module(stem);
        nb::object module_name = module.attr("__name__");
        for (nb::handle member : inspect.attr("getmembers")(module)) {
            nb::handle value = member[1];
            if (!is_class(value) || value.is(base) || !nb::issubclass(value, base))
                continue;
            if (!attr_or(value, "__module__", nb::none()).equal(module_name) || contains(seen, value))
                continue;
            seen.add(value);
            nb::object version = py::int_(value.attr("version"));
            found.append(nb::make_tuple(version, nb::len(found), file, value));
        }
    }
    found.sort();
    return found;
}

void apply(Call &call, nb::handle found, nb::handle engine, nb::handle current_version) {
    for (nb::handle item : found) {
        nb::handle version = item[0];
        if (version <= current_version) {
            log_debug("Skipping migration " + str(version) + " (current version: " +
                      str(current_version) + ")");
            continue;
        }
        nb::object migration = item[3]();
        log_debug("Running migration: " + str(item[2]));
        call_out(migration.attr("migrate"), engine);
        log_debug("Migration " + str(migration.attr("version")) + " applied.");
        call_out(migration.attr("record_version"), engine);
    }
}

// Takes the directory's entry off the search path, where the run put it first.
void leave_search_path(nb::handle path, nb::handle entry) {
    if (nb::len(path) > 0 && path[0].equal(entry))
        path.attr("pop")(0);
    else if (contains(path, entry))
        path.attr("remove")(entry);
}

nb::object run_migrations(Call &call) {
    nb::handle engine = call[0], current_version = call[1];
    nb::object directory =
        module_global(call, "Path")(module_global(call, "__file__")).attr("parent") / nb::str("migration_versions");
    nb::list files = migration_files(call, directory);
    nb::object path = module_global(call, "sys").attr("path");
    nb::object entry = nb::str(directory);
    path.attr("insert")(0, entry);
    try_finally([&] { apply(call, migration_classes(call, files), engine, current_version); },
                [&] { leave_search_path(path, entry); });
    return nb::none();
}

}  // namespace

VORN_MODULE(vorn_core_authentication_database_migration_migration,
            "vorn_core.authentication.database_migration.migration", nullptr) {
    for (const char *name : {"importlib", "inspect", "logging", "os", "sys"})
        m.attr(name) = import(name);
    import_into(m, "pathlib", {"Path"});
    import_into(m, "vorn_core.authentication.database_migration.base_migration", {"DbMigration"});

    Function("run_migrations", {arg("engine"), arg_default("current_version", nb::int_(0), py::int_)}, run_migrations)
        .doc("Run every migration of the migration directory whose version is above the current one, in order "
             "of version.")
        .returns(nb::none())
        .define(m);
}
