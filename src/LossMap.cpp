#include "LossMap.h"

void LossMap::Mark(uint64_t stored, uint64_t dropped)
{
    const uint64_t before = m_Marks.empty() ? 0 : m_Marks.back().dropped;
    if (dropped == before) {
        return;
    }
    if (!m_Marks.empty() && m_Marks.back().stored >= stored) {
        m_Marks.back().dropped = dropped; // more losses at the same place
        return;
    }
    m_Marks.push_back({stored, dropped});
}

uint64_t LossMap::Captured(uint64_t stored) const
{
    // The last mark at or before the frame; marks are few (one per pass
    // that saw a loss, over the last minute or so).
    for (auto it = m_Marks.rbegin(); it != m_Marks.rend(); ++it) {
        if (it->stored <= stored) {
            return stored + it->dropped;
        }
    }
    return stored;
}

void LossMap::Forget(uint64_t stored)
{
    while (m_Marks.size() > 1 && m_Marks[1].stored <= stored) {
        m_Marks.pop_front();
    }
}
