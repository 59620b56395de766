/* A Modbus RTU device made of libmodbus's own slave code, an independent implementation: holding
 * registers 0 to 255, those given set, and coil 0, on DEVICE at 9600 8N1 as station STATION.
 * It checks the CRC and length of every request itself and ignores those for other stations.
 *   libmodbus_device DEVICE STATION [REGISTER=VALUE ...]
 * Prints "ready" once the line is open, then "answered" after each reply; runs until killed. */
#include <modbus.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s DEVICE STATION [REGISTER=VALUE ...]\n", argv[0]);
        return 2;
    }
    modbus_t *ctx = modbus_new_rtu(argv[1], 9600, 'N', 8, 1);
    modbus_mapping_t *registers = modbus_mapping_new(1, 0, 256, 0); /* coil 0: the store coil */
    if (ctx == NULL || registers == NULL || modbus_set_slave(ctx, atoi(argv[2])) == -1) {
        fprintf(stderr, "libmodbus: %s\n", modbus_strerror(errno));
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        int reg = 0, value = 0;
        if (sscanf(argv[i], "%d=%d", &reg, &value) != 2 || reg < 0 || reg > 255 || value < 0 || value > 0xFFFF) {
            fprintf(stderr, "not REGISTER=VALUE: %s\n", argv[i]);
            return 2;
        }
        registers->tab_registers[reg] = (uint16_t)value;
    }
    if (modbus_connect(ctx) == -1) {
        fprintf(stderr, "cannot open %s: %s\n", argv[1], modbus_strerror(errno));
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        const int size = modbus_receive(ctx, request);
        if (size > 0 && modbus_reply(ctx, request, size, registers) > 0) {
            printf("answered\n");
            fflush(stdout);
        }
    }
}
