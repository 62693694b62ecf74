#include "app/command.hpp"
#include "sys/arguments.hpp"

int main(int argc, char** argv) {
    sys::keep_arguments(argc, argv);
    app::Execute();
}
