// Must fail to build: the core library has no toolkit headers.
#include <gtk/gtk.h>
