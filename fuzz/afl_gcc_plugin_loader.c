// Loads AFL++'s GCC instrumentation plugin into a compiler whose Debian
// revision differs from the one the plugin was built against (same GCC
// 12.2.0, a later package). GCC refuses a plugin unless its recorded
// configuration matches the running compiler's word for word; this loader
// stands in the plugin's place, hands it the configuration it was built with,
// and so lets it register its passes. scripts/fuzz installs it under the
// plugin's name in a private AFL_PATH.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef AFL_GCC_PLUGIN
#define AFL_GCC_PLUGIN "/usr/lib/afl/afl-gcc-pass.so"
#endif

int plugin_is_GPL_compatible;

struct plugin_gcc_version {
  const char *basever, *datestamp, *devphase, *revision, *configuration_arguments;
};
struct plugin_name_args;
typedef int (*plugin_init_fn)(struct plugin_name_args *, struct plugin_gcc_version *);

// The configure line recorded in the plugin file: the text that starts with
// "../src/configure " up to its terminating NUL.
static char *recordedConfiguration(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char *bytes = malloc((size_t)size + 1);
  size_t got = bytes ? fread(bytes, 1, (size_t)size, f) : 0;
  fclose(f);
  if (!bytes) return NULL;
  bytes[got] = '\0';
  const char marker[] = "../src/configure ";
  char *found = memmem(bytes, got, marker, sizeof marker - 1);
  char *text = found ? strdup(found) : NULL;
  free(bytes);
  return text;
}

int plugin_init(struct plugin_name_args *info, struct plugin_gcc_version *version) {
  void *plugin = dlopen(AFL_GCC_PLUGIN, RTLD_NOW | RTLD_GLOBAL);
  if (!plugin) {
    fprintf(stderr, "afl plugin loader: %s\n", dlerror());
    return 1;
  }
  plugin_init_fn init = (plugin_init_fn)dlsym(plugin, "plugin_init");
  char *configuration = recordedConfiguration(AFL_GCC_PLUGIN);
  if (!init || !configuration) {
    fprintf(stderr, "afl plugin loader: %s is not the expected plugin\n", AFL_GCC_PLUGIN);
    return 1;
  }
  struct plugin_gcc_version asBuilt = *version;
  asBuilt.configuration_arguments = configuration;
  return init(info, &asBuilt);
}
