/* An independent Modbus TCP peer: a client on libmodbus, with none of this project's code.
 *
 *     libmodbus_client PORT UNIT READS
 *
 * Reads holding registers 1 and 2 of the unit READS times on 127.0.0.1:PORT and prints
 * "ok READS", exit 0, when every read was answered; else what failed, exit 1. */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: libmodbus_client PORT UNIT READS\n");
        return 2;
    }
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", atoi(argv[1]));
    if (ctx == NULL || modbus_set_slave(ctx, atoi(argv[2])) != 0) {
        fprintf(stderr, "cannot set up: %s\n", modbus_strerror(errno));
        return 1;
    }
    modbus_set_response_timeout(ctx, 10, 0);
    if (modbus_connect(ctx) != 0) {
        printf("error cannot connect: %s\n", modbus_strerror(errno));
        modbus_free(ctx);
        return 1;
    }
    const int reads = atoi(argv[3]);
    for (int i = 0; i < reads; ++i) {
        uint16_t registers[2];
        if (modbus_read_registers(ctx, 1, 2, registers) != 2) {
            printf("error read %d: %s\n", i, modbus_strerror(errno));
            modbus_close(ctx);
            modbus_free(ctx);
            return 1;
        }
    }
    modbus_close(ctx);
    modbus_free(ctx);
    printf("ok %d\n", reads);
    return 0;
}
