/* A vendor's driver file as the loading tests need it: ICC_Reader_Libinfo
 * answers the name of the stand-in, so the test sees whose code ran, and
 * loading it is announced on standard error. */
#include <stdio.h>

#ifdef STANDIN_USES_HELPER
const char *standin_helper_text(void);
#endif

__attribute__((constructor)) static void announce(void)
{
    fputs("stand-in loaded: " STANDIN_TEXT "\n", stderr);
}

int ICC_Reader_Libinfo(char *info)
{
#ifdef STANDIN_USES_HELPER
    snprintf(info, 256, "%s with %s", STANDIN_TEXT, standin_helper_text());
#else
    snprintf(info, 256, "%s", STANDIN_TEXT);
#endif
    return 0;
}
