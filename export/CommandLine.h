// The command line of the companion programs (record-export, record-day,
// record-upload), read one argument at a time in the GNU style they share:
// an option's value attached ("--name=value") or the next argument
// ("--name value"), "--" ending the options, and every argument that does
// not start with '-' an operand. What each option means, and the texts of
// its errors, stay the program's own.
#ifndef EXPORT_COMMANDLINE_H
#define EXPORT_COMMANDLINE_H

#include <string>

class CommandLine {
public:
    CommandLine(int argc, char** argv) : m_Argc(argc), m_Argv(argv) {}

    // Steps to the next argument, past a "--" that ends the options; false
    // past the last.
    bool Next();

    // The argument is an operand: not an option, or after "--".
    bool Operand() const { return m_Operand; }
    // The operand, or the option's name without its attached value.
    const std::string& Arg() const { return m_Arg; }
    // For an option that takes no value: none is attached.
    bool NoValue() const { return !m_Attached; }
    // The option's value: the attached one, else the next argument (which
    // is then stepped past); false when there is none.
    bool Value(std::string& into);

private:
    int m_Argc;
    char** m_Argv;
    int m_At = 0;
    bool m_OptionsEnded = false;
    bool m_Operand = false;
    bool m_Attached = false;
    std::string m_Arg;
    std::string m_AttachedValue;
};

#endif
