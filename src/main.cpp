#include "app/command.hpp"

int main() { app::Execute(); }
