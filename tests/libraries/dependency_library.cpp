// The dependency of the dependent probe: loaded only where the system's
// search for a library's own dependencies finds it.
extern "C" __declspec(dllexport) int DependencyValue()
{
    return 815;
}
