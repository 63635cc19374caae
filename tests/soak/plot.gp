# The soak's plot: answered share, latency p50/p99 and the program's memory over time, the time not
# judged shaded, each fault a vertical line (orange: an upstream, blue: the network, red: the
# program killed or stopped, grey: sleep, green: a burst). gnuplot -e "dir='DIR'; title='...'" plot.gp
set terminal pngcairo size 1200,860 font 'sans,9'
set output dir.'/soak.png'
set datafile separator "\t"
set datafile missing 'NaN'
set multiplot layout 3,1 title title
set lmargin 10
set rmargin 4
set grid ytics lc rgb '#dddddd'
load dir.'/faults.gp'
set xrange [0:*]
set autoscale xfix
unset xlabel
set ylabel 'answered %'
set yrange [*<99:100.5]
plot dir.'/timeline.tsv' using 1:2 with lines lw 1 lc rgb '#202020' title 'answered share (per second)'
set ylabel 'latency ms'
set logscale y
set yrange [0.1:10000]
plot dir.'/timeline.tsv' using 1:($3 > 0 ? $3 : 0.1) with lines lc rgb '#2060c0' title 'p50', \
     '' using 1:($4 > 0 ? $4 : 0.1) with lines lc rgb '#c03030' title 'p99'
unset logscale y
set ylabel 'RSS MB'
set xlabel 'seconds'
set yrange [0:*]
plot dir.'/timeline.tsv' using 1:5 with lines lw 1.5 lc rgb '#208020' title 'resident memory of the program'
unset multiplot
