// A host built against an installed Vorlan: it includes the installed
// headers, loads the plug-in with dlopen and calls its entry, as an engine
// does.  Prints what it saw; exit status 0 when the plug-in answered.
#include <dlfcn.h>
#include <stdio.h>

#include <vorlan/vorlan.h>

#ifndef VORLAN_PLUGIN
#error "build with -DVORLAN_PLUGIN=\"<path of libvorlan.so>\""
#endif

// A host without engine functions: the plug-in keeps its own fallbacks.
static void *NoFunction(const char *) { return nullptr; }

int main()
{
    void *plugin = dlopen(VORLAN_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        fprintf(stderr, "consumer: %s\n", dlerror());
        return 1;
    }
    engine_entry_fn entry = (engine_entry_fn)dlsym(plugin, "A6_DLLAPI");
    Vorlan_Version_fn version = (Vorlan_Version_fn)dlsym(plugin, "Vorlan_Version");
    if (!entry || !version) {
        fprintf(stderr, "consumer: the plug-in lacks A6_DLLAPI or Vorlan_Version\n");
        return 1;
    }
    static intptr_t block[ENGINE_BLOCK_WORDS];
    block[ENGINE_BLOCK_LOOKUP] = (intptr_t)&NoFunction;
    int interface = entry(block);
    int length = _INT(version(nullptr));
    printf("interface %d version-length %d\n", interface, length);
    return interface == ENGINE_INTERFACE_VERSION && length == 5 ? 0 : 1;
}
