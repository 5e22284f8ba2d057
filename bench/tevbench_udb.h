#pragma once

// tevbench udb COUNT CODE TEMPLATE INSTALLDIR [TIMEFILE]: writes the
// uninstall database of payload CODE after an install of COUNT commands into
// INSTALLDIR; the seconds the engine took go to TIMEFILE.
int RunUninstallDatabaseBench(int argc, wchar_t** argv);
