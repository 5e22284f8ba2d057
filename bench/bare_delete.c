/* The least a Windows program must do to remove an installed tree: list
 * each folder once, DeleteFileW every file, RemoveDirectoryW every folder
 * on the way back up. Nothing is kept aside and nothing can be undone: it
 * exists to show what removing a file costs under this system, not to be
 * used.
 *
 * Usage: bare_delete FOLDER */
#include <windows.h>
#include <wchar.h>

static int remove_tree(wchar_t *path, size_t length)
{
    if (length + 3 >= 32768)
        return 1;
    wcscpy(path + length, L"\\*");
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(path, &data);
    if (find == INVALID_HANDLE_VALUE)
        return 1;
    int failed = 0;
    do {
        if (wcscmp(data.cFileName, L".") == 0 || wcscmp(data.cFileName, L"..") == 0)
            continue;
        size_t name = wcslen(data.cFileName);
        if (length + 1 + name >= 32768) {
            failed = 1;
            continue;
        }
        path[length] = L'\\';
        wcscpy(path + length + 1, data.cFileName);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            failed |= remove_tree(path, length + 1 + name);
        else
            failed |= !DeleteFileW(path);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    path[length] = 0;
    return failed | !RemoveDirectoryW(path);
}

int wmain(int argc, wchar_t **argv)
{
    static wchar_t path[32768];
    if (argc != 2 || wcslen(argv[1]) >= 32000)
        return 2;
    wcscpy(path, argv[1]);
    return remove_tree(path, wcslen(path));
}
