/* Linked as the bench links its driver: prints the driver's library
 * information and the file the kernel mapped ICC_Reader_Libinfo from. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int ICC_Reader_Libinfo(char *info);

int main(void)
{
    char info[256] = {0};
    ICC_Reader_Libinfo(info);
    printf("libinfo: %s\n", info);

    const unsigned long address = (unsigned long)dlsym(RTLD_DEFAULT, "ICC_Reader_Libinfo");
    FILE *maps = fopen("/proc/self/maps", "r");
    char line[4096];
    while (maps && fgets(line, sizeof line, maps)) {
        unsigned long start = 0;
        unsigned long end = 0;
        int path_at = 0;
        if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &path_at) >= 2 &&
            path_at > 0 && start <= address && address < end) {
            printf("file: %s", line + path_at);
            break;
        }
    }
    if (maps)
        fclose(maps);
    return 0;
}
