// A library a driver needs from its own folder, as a vendor's driver may
// bring its own helpers; the driver names it without any search path.
extern "C" __attribute__((visibility("default"))) int sscard_companion_version()
{
    return 1;
}
