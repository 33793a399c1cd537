// regprobe: register test tool of the codec processor.
#include <cstdio>
#include <unistd.h>

namespace {

struct toolDevice {
    const char* name;
    int assignedId;
};

// The tool's device table; it only serves the usage text here.
const toolDevice devices[] = {
    {"SPARTAN-FPGA", 1}, {"GPIOs", 4}, {"S06-Mem", 0},
    {"MG-Diags", 5},     {"Version", 2}, {"Pcode", 3},
};

void usage(const char* prog)
{
    printf("usage: %s [-i deviceId] [-r register][-w register -v value][-s scriptFile][-n size][-c repeatCount]"
           "[g dumpfile][-S (SPI emulator server mode)][-p][b] [values] [-f writeDataFile]\n\n", prog);
    printf("Notes:\n 1- for read, -n registers are read (default 1) for a count of -c (default 1) from address -r\n"
           " 2- for write, only one register is written; count is ignored.\n");
    printf(" 3- for dump, -c is used to determine frame count to dump. default is 1\n");
    printf(" 4- for script, here is a script example:\n\n\t\tread { 80D 0x80E [ 810 820 ] } \n"
           "\t\t# read at 0x80d, 0x80e, then range from 0x810 to (incl) 0x820\n");
    printf("\t\twrite {\n\t\t# you can insert comments\n\t\t# write at 0x80d value 0xbabe\n\t\t  0x80d [0xbabe] \n");
    printf("\t\t  0x4 [0x8010 0x0102 0x0304]  # write 3 values starting at register 4\n");
    printf("\t\t}\n");
    printf("\t\t/*\n\t\t * more comments\n\t\t*/\n");
    printf(" 5- for pcode, extra arguments are interpreted as hex bytes\n");
    printf(" 6- DeviceId: \n");
    for (const toolDevice& d : devices)
        printf("              %s -> %d\n", d.name, d.assignedId);
    printf(" 7- For burst read and writes to devices use the -b option \n");
    printf(" 8- For a write data from a file use the -f option indicating the file name.\n");
}

} // namespace

int main(int argc, char* argv[])
{
    int opt;
    while ((opt = getopt(argc, argv, "pi:d:r:w:n:hg:c:s:f:Sv:b")) != -1) {
        if (opt == 'h') {
            usage(argv[0]);
            return 0;
        }
    }
    usage(argv[0]);
    return 1;
}
