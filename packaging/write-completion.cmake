# Writes dorvanectl's bash completion, which it makes from its own table of subcommands:
# cmake -DDORVANECTL=<program> -DOUTPUT=<file> -P write-completion.cmake
execute_process(COMMAND ${DORVANECTL} --bash-completion OUTPUT_FILE ${OUTPUT}
                COMMAND_ERROR_IS_FATAL ANY)
