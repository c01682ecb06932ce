/*
 * Walks argv with one index that Next and Value both advance, so a value taken from the following
 * argument is not met again as an option or operand.
 */
#include "CommandLine.h"

bool CommandLine::Next()
{
    while (++m_At < m_Argc) {
        m_Arg = m_Argv[m_At];
        m_Attached = false;
        m_AttachedValue.clear();
        if (!m_OptionsEnded && m_Arg.compare(0, 2, "--") == 0) {
            const std::string::size_type eq = m_Arg.find('=');
            if (eq != std::string::npos) {
                m_Attached = true;
                m_AttachedValue = m_Arg.substr(eq + 1);
                m_Arg.erase(eq);
            }
            if (m_Arg == "--") {
                m_OptionsEnded = true;
                continue;
            }
        }
        m_Operand = m_OptionsEnded || m_Arg.empty() || m_Arg[0] != '-';
        return true;
    }
    return false;
}

bool CommandLine::Value(std::string& into)
{
    if (m_Attached) {
        m_Attached = false;
        into = m_AttachedValue;
        return true;
    }
    if (m_At + 1 >= m_Argc) {
        return false;
    }
    // Taken whatever it looks like: "--name --x" gives the value "--x", not a second option.
    into = m_Argv[++m_At];
    return true;
}
