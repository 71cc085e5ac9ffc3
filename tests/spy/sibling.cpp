// A library that a driver under test needs from its own folder.
extern "C" __attribute__((visibility("default"))) int spySibling()
{
    return 1;
}
