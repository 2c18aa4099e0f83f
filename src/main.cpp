#include "app/app.hpp"

int main(int argc, char** argv) { return velmora::run(argc, argv); }
