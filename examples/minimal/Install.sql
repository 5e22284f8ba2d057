-- The smallest payload: a code, an install folder and an empty sequence.
CREATE TABLE Property (propertyName TEXT PRIMARY KEY, propertyValue TEXT);
INSERT INTO Property VALUES ('veltoCode', 'TEV-EXAMPLE-MINIMAL');
INSERT INTO Property VALUES ('INSTALLDIR', '[ProgramFiles]\TEV Minimal');
CREATE TABLE ExecuteSeq (sequenceNum INTEGER PRIMARY KEY, command TEXT, condition INTEGER);
CREATE TABLE Condition (sequenceNum INTEGER, leftOperand TEXT, operator TEXT, rightOperand TEXT,
                        nextCondition TEXT, logicalOperator TEXT);
CREATE TABLE CommandLib (command TEXT PRIMARY KEY, library TEXT NOT NULL, number INTEGER);
