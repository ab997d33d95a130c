/* An inference runtime too old for the interface version the program asks for: its base answers
   no interface table for any version above 10. */
#include <stddef.h>

struct FakeApiBase {
    const void* (*GetApi)(unsigned int version);
    const char* (*GetVersionString)(void);
};

static const int k_table = 0;
static const void* get_api(unsigned int version) { return version <= 10 ? &k_table : NULL; }
static const char* version_string(void) { return "1.9.0"; }
static const struct FakeApiBase k_base = {get_api, version_string};

const struct FakeApiBase* OrtGetApiBase(void) { return &k_base; }
