// Program entry. The desktop shell is built up around this as its modules land.
#include <cstdio>

int main() {
  std::puts("Velloran 1.0.1");
  return 0;
}
