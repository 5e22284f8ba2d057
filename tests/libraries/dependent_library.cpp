// A library that needs library_dependency.dll, for the test that a command
// library's dependencies never come from the current directory.
extern "C" __declspec(dllimport) int DependencyValue();

extern "C" __declspec(dllexport) int ProbeValue()
{
    return DependencyValue();
}
