/* The rows of an uninstall database after an install of COUNT commands,
 * written by SQLite alone: the same template copied beside the target, the
 * same statements (prepared once, values bound, one transaction), the same
 * commit and move into place as the engine. The floor of what the engine's
 * creation of that database can cost.
 *
 *   bare_udb COUNT CODE TEMPLATE INSTALLDIR TARGET [TIMEFILE]
 *
 * The seconds from the copy to the move go to TIMEFILE when one is named.
 */
#include <sqlite3.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Writes four digits for each three input bytes plus a terminator, so `out` needs 4 * ceil(length
   / 3) + 1 bytes. An empty input gives an empty string. */
static void base64(const char* in, size_t length, char* out)
{
    size_t at = 0;
    for (; at + 3 <= length; at += 3) {
        /* The casts keep UTF-8 bytes above 127 from being sign-extended into the higher bits.
           "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and comes out as "TWFu". */
        unsigned group = ((unsigned char)in[at] << 16) | ((unsigned char)in[at + 1] << 8) | (unsigned char)in[at + 2];
        *out++ = alphabet[(group >> 18) & 63];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = alphabet[(group >> 6) & 63];
        *out++ = alphabet[group & 63];
    }
    /* One byte left over fills two digits and two bytes fill three; '=' pads the group to four.
       "M" gives "TQ==", "Ma" gives "TWE=". */
    if (length - at == 1) {
        unsigned group = (unsigned char)in[at] << 16;
        *out++ = alphabet[(group >> 18) & 63];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (length - at == 2) {
        unsigned group = ((unsigned char)in[at] << 16) | ((unsigned char)in[at + 1] << 8);
        *out++ = alphabet[(group >> 18) & 63];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = alphabet[(group >> 6) & 63];
        *out++ = '=';
    }
    *out = '\0';
}

/* The SQL text literal of `text` appended to `values`, as a command library
 * hands its values over: the key of a row is made from that text. */
static void append_literal(char* values, const char* text)
{
    /* `values` must already be a terminated string with room for the addition; nothing here knows
       its size. The comma goes in only when a literal is already there, so HKLM and then 16 give
       'HKLM','16'. */
    char* end = values + strlen(values);
    if (end != values)
        *end++ = ',';
    *end++ = '\'';
    for (; *text; ++text) {
        *end++ = *text;
        /* A quote inside a literal is written twice, as SQL wants it: O'Neil becomes 'O''Neil'. */
        if (*text == '\'')
            *end++ = '\'';
    }
    *end++ = '\'';
    *end = '\0';
}

/* Returns the exit code 1, so that a caller can report and leave in one statement. `db` is NULL
   for failures outside SQLite, which then have no message of their own. */
static int fail(sqlite3* db, const char* what)
{
    fprintf(stderr, "bare_udb: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
    return 1;
}

/* Runs one bound insert and makes the statement ready for the next row. An INSERT yields no rows,
   so SQLITE_DONE is its only success. Clearing the bindings also drops the pointers to the
   caller's buffers, which may be gone by the next turn of the loop. */
static int step(sqlite3* db, sqlite3_stmt* statement)
{
    int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rc == SQLITE_DONE ? 0 : fail(db, "insert");
}

int wmain(int argc, wchar_t** argv)
{
    /* argc counts the program name: five arguments, or six with TIMEFILE. */
    if (argc != 6 && argc != 7) {
        fwprintf(stderr, L"usage: bare_udb COUNT CODE TEMPLATE INSTALLDIR TARGET [TIMEFILE]\n");
        return 2;
    }
    LARGE_INTEGER start, end, frequency;
    QueryPerformanceCounter(&start);
    const int count = _wtoi(argv[1]);
    char code[1024], folder[1024], newPath[2048];
    wchar_t newFile[1024];
    WideCharToMultiByte(CP_UTF8, 0, argv[2], -1, code, sizeof code, NULL, NULL);
    WideCharToMultiByte(CP_UTF8, 0, argv[4], -1, folder, sizeof folder, NULL, NULL);
    /* All the work is done on TARGET.new. TARGET itself is not touched until the commit has
       succeeded, so a run that fails earlier leaves the old database as it was. */
    swprintf(newFile, 1024, L"%ls.new", argv[5]);
    WideCharToMultiByte(CP_UTF8, 0, newFile, -1, newPath, sizeof newPath, NULL, NULL);

    /* A read-only TARGET.new from an earlier run would make the copy fail, so its attributes are
       cleared first; that this fails when there is no such file does not matter. CopyFileW carries
       the template's attributes over, hence the second call: a read-only copy could not be written
       to. */
    SetFileAttributesW(newFile, FILE_ATTRIBUTE_NORMAL);
    if (!CopyFileW(argv[3], newFile, FALSE) || !SetFileAttributesW(newFile, FILE_ATTRIBUTE_NORMAL))
        return fail(NULL, "cannot copy the template");
    sqlite3* db = NULL;
    /* sqlite3_open takes its path in UTF-8, which is why newPath exists beside newFile. */
    if (sqlite3_open(newPath, &db) != SQLITE_OK || sqlite3_busy_timeout(db, 2000) != SQLITE_OK)
        return fail(db, "open");
    /* The table has to exist before the insert into it can be prepared. It is created ahead of
       BEGIN and so commits on its own; the other tables come with the template. */
    if (sqlite3_exec(db,
                     "CREATE TABLE map_command ( sequenceNum INTEGER NOT NULL, installSeq INTEGER NOT NULL, "
                     "commandID TEXT NOT NULL, PRIMARY KEY (sequenceNum) );",
                     NULL, NULL, NULL)
            != SQLITE_OK
        || sqlite3_exec(db, "BEGIN", NULL, NULL, NULL) != SQLITE_OK)
        return fail(db, "begin");

    sqlite3_stmt *file, *registry, *map, *sequence, *property;
    if (sqlite3_prepare_v2(db, "INSERT INTO \"DeleteFile\" VALUES(?,?)", -1, &file, NULL) != SQLITE_OK
        || sqlite3_prepare_v2(db, "INSERT INTO \"RegistryDeleteV2\" VALUES(?,?,?,?,?)", -1, &registry, NULL)
               != SQLITE_OK
        || sqlite3_prepare_v2(db, "INSERT INTO map_command VALUES(?,?,?)", -1, &map, NULL) != SQLITE_OK
        || sqlite3_prepare_v2(db, "INSERT INTO ExecuteSeq VALUES(?,?,0)", -1, &sequence, NULL) != SQLITE_OK
        || sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO Property VALUES(?,?)", -1, &property, NULL) != SQLITE_OK)
        return fail(db, "prepare");

    /* Newest command first, as the engine walks them. */
    for (int written = 0; written < count; ++written) {
        /* Numbers rise while indexes fall. With COUNT 20 the first row has index 19 and number 1,
           the last has index 0 and number 20. */
        const int index = count - 1 - written;
        const int number = written + 1;
        /* Indexes 9, 19, 29 and so on are registry values, the other nine in ten are files. */
        const int isRegistry = index % 10 == 9;
        const char* table = isRegistry ? "RegistryDeleteV2" : "DeleteFile";
        /* `values` must start empty for append_literal. The longest table name (16), " : " (3) and
           a full `values` (4095) make 4114 characters, which fit keyText; in base64 they take 5489
           bytes with the terminator, which fit key. */
        char a[1024], b[256], c[64], values[4096] = "", keyText[4200], key[5700];
        sqlite3_stmt* row = isRegistry ? registry : file;
        /* The same number goes into the undo row, map_command and ExecuteSeq, and so ties the
           three rows of a command together. */
        sqlite3_bind_int(row, 1, number);
        if (isRegistry) {
            snprintf(b, sizeof b, "Software\\TEVBench\\key%d", index);
            snprintf(c, sizeof c, "value%d", index);
            append_literal(values, "HKLM");
            append_literal(values, b);
            append_literal(values, c);
            append_literal(values, "16");
            /* SQLITE_STATIC tells SQLite not to copy the text, so the buffers must stay unchanged
               until step has run the row. */
            sqlite3_bind_text(row, 2, "HKLM", -1, SQLITE_STATIC);
            sqlite3_bind_text(row, 3, b, -1, SQLITE_STATIC);
            sqlite3_bind_text(row, 4, c, -1, SQLITE_STATIC);
            sqlite3_bind_text(row, 5, "16", -1, SQLITE_STATIC);
        } else {
            /* Index 25 gives folder5\file25.txt under the install folder. Folders 9 and 19 do not
               occur, as the indexes that would fall there are registry values. */
            snprintf(a, sizeof a, "%s\\folder%d\\file%d.txt", folder, index % 20, index);
            append_literal(values, a);
            sqlite3_bind_text(row, 2, a, -1, SQLITE_STATIC);
        }
        if (step(db, row) != 0)
            return 1;
        /* For index 3 and the folder C:\App the text is DeleteFile : 'C:\App\folder3\file3.txt',
           and its base64 form becomes the commandID. */
        const int keyLength = snprintf(keyText, sizeof keyText, "%s : %s", table, values);
        base64(keyText, (size_t)keyLength, key);
        sqlite3_bind_int(map, 1, number);
        /* The place in the install order, counted from 1. It runs against `number`: with COUNT 20,
           number 1 belongs to install step 20. */
        sqlite3_bind_int(map, 2, index + 1);
        sqlite3_bind_text(map, 3, key, -1, SQLITE_STATIC);
        if (step(db, map) != 0)
            return 1;
        sqlite3_bind_int(sequence, 1, number);
        sqlite3_bind_text(sequence, 2, table, -1, SQLITE_STATIC);
        if (step(db, sequence) != 0)
            return 1;
    }

    /* The engine reads the earlier blocks before it writes its own. */
    sqlite3_stmt* blocks;
    if (sqlite3_prepare_v2(db, "SELECT * FROM Property WHERE propertyName='UninstallSeq'", -1, &blocks, NULL)
        != SQLITE_OK)
        return fail(db, "prepare");
    sqlite3_step(blocks);
    sqlite3_finalize(blocks);
    char sequenceText[32];
    /* One past the last number used, with a comma after it: COUNT 20 gives "21,". */
    snprintf(sequenceText, sizeof sequenceText, "%d,", count + 1);
    const char* properties[][2] = {{"veltoCode", code}, {"INSTALLDIR", folder}, {"UninstallSeq", sequenceText}};
    for (int i = 0; i < 3; ++i) {
        sqlite3_bind_text(property, 1, properties[i][0], -1, SQLITE_STATIC);
        sqlite3_bind_text(property, 2, properties[i][1], -1, SQLITE_STATIC);
        if (step(db, property) != 0)
            return 1;
    }
    /* sqlite3_close refuses to close a connection that still has statements, and the file would
       then stay open during the move. */
    sqlite3_finalize(file);
    sqlite3_finalize(registry);
    sqlite3_finalize(map);
    sqlite3_finalize(sequence);
    sqlite3_finalize(property);
    if (sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) != SQLITE_OK)
        return fail(db, "commit");
    sqlite3_close(db);
    /* MoveFileExW cannot replace a read-only file, so an existing target loses that attribute
       first. */
    SetFileAttributesW(argv[5], FILE_ATTRIBUTE_NORMAL);
    if (!MoveFileExW(newFile, argv[5], MOVEFILE_REPLACE_EXISTING))
        return fail(NULL, "cannot move the database into place");
    /* The clock stops before the time file is opened, so writing the result is not part of it. */
    QueryPerformanceCounter(&end);
    QueryPerformanceFrequency(&frequency);
    if (argc == 7) {
        FILE* times = _wfopen(argv[6], L"w");
        if (times == NULL)
            return 1;
        /* Ticks over ticks per second: 2,500,000 ticks at 10,000,000 a second print 0.250000. */
        fprintf(times, "%.6f\n", (double)(end.QuadPart - start.QuadPart) / (double)frequency.QuadPart);
        fclose(times);
    }
    return 0;
}
