// A program that imports mount(2), never run: it shows that check-imports catches an import.
#include <sys/mount.h>

int main(int argc, char**) {
  if (argc > 99) return mount("none", "/nonexistent", "tmpfs", 0, nullptr);
  return 0;
}
