/* A library a vendor's driver takes from its own folder, itself needing a
 * second one from there. */
#ifdef HELPER_USES_BASE
const char *standin_base_text(void);

const char *standin_helper_text(void)
{
    return standin_base_text();
}
#else
const char *standin_base_text(void)
{
    return "its own libraries";
}
#endif
