-- The template every uninstall database starts from. Commands describe
-- their undo steps as rows of these tables; CommandLib binds the commands
-- an uninstall runs to their libraries.
CREATE TABLE Property (propertyName TEXT PRIMARY KEY NOT NULL, propertyValue TEXT);
CREATE TABLE ExecuteSeq (sequenceNum INTEGER PRIMARY KEY, command TEXT NOT NULL, condition INTEGER NOT NULL DEFAULT 0);
CREATE TABLE Condition (sequenceNum INTEGER PRIMARY KEY, leftOperand TEXT, operator TEXT, rightOperand TEXT,
                        nextCondition INTEGER, logicalOperator TEXT);
CREATE TABLE CommandLib (command TEXT PRIMARY KEY NOT NULL, library TEXT NOT NULL, number INTEGER NOT NULL DEFAULT 0);

-- Deletions an uninstall retries later from the common uninstall database.
-- recursive and flag are bit fields of the command library; bit 4 marks a
-- row that a payload's own uninstall database holds.
CREATE TABLE DeleteFile (sequenceNum INTEGER PRIMARY KEY, path TEXT NOT NULL);
CREATE TABLE DeleteDirectory (sequenceNum INTEGER PRIMARY KEY, path TEXT NOT NULL, recursive INTEGER NOT NULL DEFAULT 0);
CREATE TABLE RegistryDeleteV2 (sequenceNum INTEGER PRIMARY KEY, root TEXT NOT NULL, key TEXT NOT NULL, name TEXT,
                               flag INTEGER NOT NULL DEFAULT 0);

-- Undo rows of other standard commands.
CREATE TABLE EnvironmentUndo (sequenceNum INTEGER PRIMARY KEY, scope TEXT NOT NULL, name TEXT NOT NULL,
                              action TEXT NOT NULL, value TEXT, separator TEXT, previous TEXT,
                              flag INTEGER NOT NULL DEFAULT 0);
CREATE TABLE UninstallProgram (sequenceNum INTEGER PRIMARY KEY, program TEXT NOT NULL, arguments TEXT, folder TEXT,
                               exitCodes TEXT, timeout TEXT, hidden TEXT);
CREATE TABLE RegistryRestore (sequenceNum INTEGER PRIMARY KEY, root TEXT, key TEXT, name TEXT, type TEXT, data TEXT);

-- The undo rows of the standard command library (TEVStdCommands.dll) and
-- the deletions retried from the common uninstall database run there; the
-- numbers are its command numbers (stdcommands/std_commands.h).
INSERT INTO CommandLib VALUES ('DeleteFile', 'TEVStdCommands', 4);
INSERT INTO CommandLib VALUES ('DeleteDirectory', 'TEVStdCommands', 5);
INSERT INTO CommandLib VALUES ('RegistryDeleteV2', 'TEVStdCommands', 7);
INSERT INTO CommandLib VALUES ('EnvironmentUndo', 'TEVStdCommands', 10);
INSERT INTO CommandLib VALUES ('UninstallProgram', 'TEVStdCommands', 13);
INSERT INTO CommandLib VALUES ('RegistryRestore', 'TEVStdCommands', 14);
