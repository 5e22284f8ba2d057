-- Added to the uninstall template for tests: the probe command's table and
-- the libraries of the commands an uninstall of a probe payload runs, in
-- place of the standard library's.
CREATE TABLE Probe (sequenceNum INTEGER PRIMARY KEY, name TEXT, perform TEXT, rollback TEXT, "commit" TEXT,
                    status TEXT, count TEXT, message TEXT, uninstall TEXT);
INSERT INTO CommandLib VALUES ('Probe', 'TEVTestCommands', 1);
INSERT OR REPLACE INTO CommandLib VALUES ('DeleteFile', 'TEVTestCommands', 2);
INSERT OR REPLACE INTO CommandLib VALUES ('DeleteDirectory', 'TEVTestCommands', 2);
INSERT OR REPLACE INTO CommandLib VALUES ('RegistryDeleteV2', 'TEVTestCommands', 3);
