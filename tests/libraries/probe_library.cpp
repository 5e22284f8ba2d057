// A library with one known entry point, for the tests that load libraries.
extern "C" __declspec(dllexport) int ProbeValue()
{
    return 4711;
}
