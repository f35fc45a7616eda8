#include "app/VarnelMain.h"

int main(int argc, char** argv) { return VarnelMain(argc, argv); }
