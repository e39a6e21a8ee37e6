// A benchmark of the link check's tiny tree: no camera program may link it.
int measure() { return 3; }
