// A library without GetCommandObject: the engine must refuse its commands.
extern "C" __declspec(dllexport) int NotACommandLibrary()
{
    return 0;
}
