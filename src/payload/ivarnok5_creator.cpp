#include "ivarnok5_creator.h"

IVarnok5Creator::IVarnok5Creator(QObject* parent)
    : QObject(parent)
{
}

void IVarnok5Creator::clear_creator_data()
{
}
