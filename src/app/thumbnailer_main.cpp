// miniaro-thumbnailer -s SIZE INPUT OUTPUT: the file managers' thumbnailer
// (see app/thumbnailer.h).
#include "app/thumbnailer.h"

int main(int argc, char** argv)
{
    return ThumbnailerMain(argc, argv);
}
