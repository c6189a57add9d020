/*
 * Erases sealed chat content from the folders an AppScope names, and fills a sub-folder of the
 * host chat with preset conversations sealed under a key passed in. The store is three closures:
 * each asks the scope for its folders, then hands plain values to a coroutine that does the file
 * work without waiting in between. Seeding picks the texts for the language, dates them on recent
 * evenings, then seals and writes one conversation before it starts the next. It adds to what is
 * there, so a fresh start needs the decoy wipe first.
 */
#include "app/store/content_store.h"

#include <QDir>
#include <QFile>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <sodium.h>

#include "app/bridge/storage.h"
#include "app/core/content_folders.h"
#include "app/core/durable_file.h"

namespace vorblen {

namespace {

// Both wipes and the seeding build their paths from this one name. If it changed, decoy content
// written under the old name would no longer be found by either wipe.
const QString kDecoyFolder = QStringLiteral(".s");

// One language's three pairs of question and answer, on the same three topics in every language.
struct DecoySet {
    // Compared in full and with case, so zh and zh_Hant are separate entries and neither stands in
    // for the other.
    const char* tag;
    // Pair p is texts[2p] and texts[2p + 1], so the last pair uses 4 and 5. The compiler joins
    // adjacent literals: a comma lost after a question would merge it with its answer, shift the
    // later texts and leave the last element null, and it would still compile.
    const char* texts[6];  // question, answer; three times
};

// clang-format off
const DecoySet kDecoySets[] = {
{"en", {
"I want to cook two simple dishes at home this weekend for two people.",
"Here are three easy dishes for two that take about forty minutes in all:\n\n"
"1. **Tomato and egg stir-fry**: beat four eggs, scramble them softly, then add two chopped tomatoes, a pinch of sugar and salt.\n"
"2. **Garlic broccoli**: blanch the florets for a minute, then toss them with sliced garlic in a hot pan.\n"
"3. **Egg drop soup**: bring stock to a simmer, stir in a beaten egg in a thin stream and finish with spring onion.\n\n"
"Start the soup base first, so it simmers while you cook the other two.",
"Make this sound more polite: I need the report by Friday.",
"Here are three ways to say it:\n\n"
"- **Polite:** \"Could you please send me the report by Friday?\"\n"
"- **More formal:** \"I would be grateful if you could send me the report by Friday.\"\n"
"- **More relaxed:** \"Any chance you could get the report to me by Friday? Thanks!\"",
"Recommend three beginner books on personal finance.",
"Here are three good books to start with, in reading order:\n\n"
"1. **The Psychology of Money**: short stories about how people really behave with money.\n"
"2. **I Will Teach You to Be Rich**: a practical six-week plan for bank accounts, saving and investing.\n"
"3. **A Random Walk Down Wall Street**: why low-cost index funds beat most stock picking.\n\n"
"Before you invest, start by tracking your spending for a month and building an emergency fund."}},
{"zh", {
"这个周末想在家给两个人做两道简单的菜。",
"可以试试这三道家常菜，全部做完大约四十分钟：\n\n"
"1. **番茄炒蛋**：四个鸡蛋打散炒至半熟盛出，再炒两个番茄，加少许糖和盐，倒回鸡蛋翻匀。\n"
"2. **蒜蓉西兰花**：西兰花焯水一分钟，热锅爆香蒜末后快速翻炒。\n"
"3. **蛋花汤**：高汤烧开转小火，细细淋入蛋液，撒上葱花。\n\n"
"建议先把汤底烧上，边煮边做另外两道。",
"把这句话说得更礼貌一些：周五前我需要这份报告。",
"可以这样说：\n\n"
"- **礼貌：**“麻烦您在周五前把报告发给我，好吗？”\n"
"- **更正式：**“如能在周五前收到报告，将不胜感激。”\n"
"- **更随意：**“报告周五前能给我吗？谢啦！”",
"推荐三本适合入门的个人理财书。",
"按这个顺序读比较好：\n\n"
"1. **《The Psychology of Money》**：用一个个小故事讲人们面对金钱时的真实行为。\n"
"2. **《I Will Teach You to Be Rich》**：一套关于银行账户、储蓄和投资的六周实用计划。\n"
"3. **《A Random Walk Down Wall Street》**：解释为什么低成本指数基金胜过大多数选股。\n\n"
"开始投资之前，先记一个月的开销，再存一笔应急资金。"}},
{"zh_Hant", {
"這個週末想在家幫兩個人做兩道簡單的菜。",
"可以試試這三道家常菜，全部做完大約四十分鐘：\n\n"
"1. **番茄炒蛋**：四顆雞蛋打散炒到半熟先盛起，再炒兩顆番茄，加一點糖和鹽，倒回雞蛋拌勻。\n"
"2. **蒜炒青花菜**：青花菜汆燙一分鐘，熱鍋爆香蒜末後快速拌炒。\n"
"3. **蛋花湯**：高湯煮滾轉小火，慢慢淋入蛋液，撒上蔥花。\n\n"
"建議先把湯底煮上，邊煮邊做另外兩道。",
"把這句話說得更有禮貌一點：週五前我需要這份報告。",
"可以這樣說：\n\n"
"- **禮貌：**「麻煩您在週五前把報告寄給我，好嗎？」\n"
"- **更正式：**「若能於週五前收到報告，將不勝感激。」\n"
"- **更輕鬆：**「報告週五前可以給我嗎？謝啦！」",
"推薦三本適合入門的個人理財書。",
"照這個順序讀比較好：\n\n"
"1. **《The Psychology of Money》**：用一個個小故事談人們面對金錢時的真實行為。\n"
"2. **《I Will Teach You to Be Rich》**：一套關於銀行帳戶、儲蓄和投資的六週實用計畫。\n"
"3. **《A Random Walk Down Wall Street》**：說明為什麼低成本指數基金勝過大多數選股。\n\n"
"開始投資之前，先記錄一個月的開銷，再存一筆緊急預備金。"}},
{"ja", {
"今週末、家で二人分の簡単な料理を二品作りたいです。",
"全部で四十分ほどで作れる簡単な三品はいかがでしょう：\n\n"
"1. **トマトと卵の炒め物**：卵四個を溶いて半熟に炒めて取り出し、トマト二個を炒めて砂糖と塩を少し加え、卵を戻して混ぜます。\n"
"2. **ブロッコリーのガーリック炒め**：小房を一分ゆでて、にんにくの薄切りと一緒に熱したフライパンで炒めます。\n"
"3. **かき玉スープ**：スープを沸かして弱火にし、溶き卵を細く流し入れ、ねぎを散らします。\n\n"
"先にスープのベースを火にかけておくと、その間にほかの二品を作れます。",
"もっと丁寧な言い方にしてください：金曜日までにレポートが必要です。",
"次のような言い方があります：\n\n"
"- **丁寧：**「金曜日までにレポートをお送りいただけますか。」\n"
"- **よりフォーマル：**「恐れ入りますが、金曜日までにレポートをご提出いただけますと幸いです。」\n"
"- **よりカジュアル：**「金曜日までにレポートもらえるかな？よろしくね！」",
"初心者向けの個人のお金の本を三冊おすすめしてください。",
"この順番で読むのがおすすめです：\n\n"
"1. **『The Psychology of Money』**：お金を前にした人の本当の行動を短いエピソードで描きます。\n"
"2. **『I Will Teach You to Be Rich』**：口座、貯蓄、投資を六週間で整える実践的なプランです。\n"
"3. **『A Random Walk Down Wall Street』**：低コストのインデックスファンドが多くの銘柄選びに勝つ理由を説明します。\n\n"
"投資を始める前に、まず一か月の支出を記録し、緊急用の資金を貯めましょう。"}},
{"ko", {
"이번 주말에 집에서 두 사람이 먹을 간단한 요리 두 가지를 만들고 싶어요.",
"모두 합쳐 40분 정도면 만들 수 있는 쉬운 요리 세 가지를 추천해요:\n\n"
"1. **토마토 달걀 볶음**: 달걀 네 개를 풀어 반숙으로 볶아 덜어 두고, 토마토 두 개를 볶다가 설탕과 소금을 조금 넣고 달걀을 다시 넣어 섞어요.\n"
"2. **마늘 브로콜리**: 브로콜리를 1분간 데친 뒤 달군 팬에 편마늘과 함께 볶아요.\n"
"3. **달걀국**: 육수를 끓여 불을 줄이고 푼 달걀을 가늘게 부은 뒤 파를 올려요.\n\n"
"국물부터 먼저 올려 두면 끓는 동안 나머지 두 가지를 만들 수 있어요.",
"이 문장을 더 공손하게 바꿔 주세요: 금요일까지 보고서가 필요해요.",
"이렇게 말해 보세요:\n\n"
"- **공손하게:** \"금요일까지 보고서를 보내 주실 수 있을까요?\"\n"
"- **더 격식 있게:** \"금요일까지 보고서를 보내 주시면 대단히 감사하겠습니다.\"\n"
"- **더 편하게:** \"금요일까지 보고서 좀 줄 수 있어? 고마워!\"",
"개인 재무 입문서 세 권을 추천해 주세요.",
"이 순서대로 읽어 보세요:\n\n"
"1. **『The Psychology of Money』**: 사람들이 돈 앞에서 실제로 어떻게 행동하는지 짧은 이야기로 보여 줘요.\n"
"2. **『I Will Teach You to Be Rich』**: 계좌, 저축, 투자를 6주 만에 정리하는 실용적인 계획이에요.\n"
"3. **『A Random Walk Down Wall Street』**: 저비용 인덱스 펀드가 대부분의 종목 고르기보다 나은 이유를 설명해요.\n\n"
"투자를 시작하기 전에 먼저 한 달 동안 지출을 기록하고 비상금을 마련해 보세요."}},
{"fr", {
"Je voudrais cuisiner deux plats simples à la maison ce week-end pour deux personnes.",
"Voici trois plats faciles pour deux, prêts en une quarantaine de minutes au total :\n\n"
"1. **Œufs brouillés aux tomates sautées** : battez quatre œufs, faites-les cuire doucement, puis ajoutez deux tomates en morceaux, une pincée de sucre et du sel.\n"
"2. **Brocoli à l'ail** : blanchissez les fleurettes une minute, puis faites-les sauter avec de l'ail émincé dans une poêle bien chaude.\n"
"3. **Soupe aux filaments d'œuf** : portez le bouillon à frémissement, versez un œuf battu en filet et terminez avec de la ciboule.\n\n"
"Commencez par le bouillon de la soupe : il mijote pendant que vous préparez les deux autres plats.",
"Rends cette phrase plus polie : J'ai besoin du rapport pour vendredi.",
"Voici trois façons de le dire :\n\n"
"- **Poli :** « Pourriez-vous m'envoyer le rapport d'ici vendredi, s'il vous plaît ? »\n"
"- **Plus formel :** « Je vous serais reconnaissant de bien vouloir me transmettre le rapport d'ici vendredi. »\n"
"- **Plus détendu :** « Tu pourrais m'envoyer le rapport d'ici vendredi ? Merci ! »",
"Recommande-moi trois livres pour débuter en finances personnelles.",
"Voici trois bons livres pour commencer, dans l'ordre de lecture :\n\n"
"1. **The Psychology of Money** : de courtes histoires sur notre vrai comportement face à l'argent.\n"
"2. **I Will Teach You to Be Rich** : un plan pratique de six semaines pour les comptes, l'épargne et l'investissement.\n"
"3. **A Random Walk Down Wall Street** : pourquoi les fonds indiciels à bas coût battent la plupart des choix d'actions.\n\n"
"Avant d'investir, commencez par suivre vos dépenses pendant un mois et par constituer une épargne de précaution."}},
{"es", {
"Quiero cocinar dos platos sencillos en casa este fin de semana para dos personas.",
"Aquí tienes tres platos fáciles para dos, listos en unos cuarenta minutos en total:\n\n"
"1. **Salteado de tomate y huevo**: bate cuatro huevos, cuájalos suavemente y añade dos tomates troceados, una pizca de azúcar y sal.\n"
"2. **Brócoli al ajillo**: escalda los ramilletes un minuto y saltéalos con ajo laminado en una sartén bien caliente.\n"
"3. **Sopa de huevo**: lleva el caldo a un hervor suave, vierte un huevo batido en hilo y termina con cebolleta.\n\n"
"Empieza por el caldo de la sopa: se cocina mientras preparas los otros dos.",
"Haz que esto suene más educado: Necesito el informe para el viernes.",
"Aquí tienes tres formas de decirlo:\n\n"
"- **Educada:** «¿Podrías enviarme el informe antes del viernes, por favor?»\n"
"- **Más formal:** «Le agradecería que me enviara el informe antes del viernes.»\n"
"- **Más relajada:** «¿Me pasas el informe antes del viernes? ¡Gracias!»",
"Recomiéndame tres libros de finanzas personales para principiantes.",
"Aquí tienes tres buenos libros para empezar, en orden de lectura:\n\n"
"1. **The Psychology of Money**: historias breves sobre cómo nos comportamos de verdad con el dinero.\n"
"2. **I Will Teach You to Be Rich**: un plan práctico de seis semanas para cuentas, ahorro e inversión.\n"
"3. **A Random Walk Down Wall Street**: por qué los fondos indexados de bajo coste superan a la mayoría de las apuestas por acciones.\n\n"
"Antes de invertir, empieza por anotar tus gastos durante un mes y crear un fondo de emergencia."}},
{"pt", {
"Quero cozinhar dois pratos simples em casa neste fim de semana para duas pessoas.",
"Aqui vão três pratos fáceis para dois, prontos em cerca de quarenta minutos no total:\n\n"
"1. **Ovos mexidos com tomate**: bata quatro ovos, cozinhe-os em fogo brando e junte dois tomates picados, uma pitada de açúcar e sal.\n"
"2. **Brócolis no alho**: escalde os floretes por um minuto e salteie-os com alho fatiado numa frigideira bem quente.\n"
"3. **Sopa de ovo**: leve o caldo a ferver em fogo baixo, despeje um ovo batido em fio e finalize com cebolinha.\n\n"
"Comece pelo caldo da sopa: ele cozinha enquanto você prepara os outros dois.",
"Deixe isto mais educado: Preciso do relatório até sexta-feira.",
"Aqui estão três formas de dizer:\n\n"
"- **Educada:** \"Você poderia me enviar o relatório até sexta-feira, por favor?\"\n"
"- **Mais formal:** \"Agradeceria se pudesse me enviar o relatório até sexta-feira.\"\n"
"- **Mais descontraída:** \"Consegue me mandar o relatório até sexta? Valeu!\"",
"Recomende três livros de finanças pessoais para iniciantes.",
"Aqui estão três bons livros para começar, na ordem de leitura:\n\n"
"1. **The Psychology of Money**: histórias curtas sobre como realmente lidamos com o dinheiro.\n"
"2. **I Will Teach You to Be Rich**: um plano prático de seis semanas para contas, poupança e investimentos.\n"
"3. **A Random Walk Down Wall Street**: por que fundos de índice de baixo custo superam a maioria das escolhas de ações.\n\n"
"Antes de investir, comece anotando seus gastos durante um mês e montando uma reserva de emergência."}},
{"de", {
"Ich möchte am Wochenende zu Hause zwei einfache Gerichte für zwei Personen kochen.",
"Hier sind drei einfache Gerichte für zwei, zusammen in etwa vierzig Minuten fertig:\n\n"
"1. **Tomaten-Rührei aus der Pfanne**: vier Eier verquirlen, sanft stocken lassen, dann zwei gewürfelte Tomaten, eine Prise Zucker und Salz dazugeben.\n"
"2. **Knoblauch-Brokkoli**: die Röschen eine Minute blanchieren und mit Knoblauchscheiben in einer heißen Pfanne schwenken.\n"
"3. **Eierflockensuppe**: Brühe aufkochen, ein verquirltes Ei in dünnem Strahl einrühren und mit Frühlingszwiebeln abschließen.\n\n"
"Setz zuerst die Suppenbrühe auf: Sie köchelt, während du die anderen beiden zubereitest.",
"Formuliere das höflicher: Ich brauche den Bericht bis Freitag.",
"Hier sind drei Möglichkeiten:\n\n"
"- **Höflich:** „Könnten Sie mir den Bericht bitte bis Freitag schicken?“\n"
"- **Förmlicher:** „Ich wäre Ihnen dankbar, wenn Sie mir den Bericht bis Freitag zukommen lassen könnten.“\n"
"- **Lockerer:** „Schaffst du den Bericht bis Freitag? Danke dir!“",
"Empfiehl mir drei Einsteigerbücher über persönliche Finanzen.",
"Hier sind drei gute Bücher für den Anfang, in Lesereihenfolge:\n\n"
"1. **The Psychology of Money**: kurze Geschichten darüber, wie wir uns beim Geld wirklich verhalten.\n"
"2. **I Will Teach You to Be Rich**: ein praktischer Sechs-Wochen-Plan für Konten, Sparen und Anlegen.\n"
"3. **A Random Walk Down Wall Street**: warum günstige Indexfonds die meisten Aktienwetten schlagen.\n\n"
"Bevor du anlegst, schreib einen Monat lang deine Ausgaben auf und bau dir einen Notgroschen auf."}},
{"ru", {
"Хочу в выходные приготовить дома два простых блюда на двоих.",
"Вот три простых блюда на двоих, всё вместе примерно за сорок минут:\n\n"
"1. **Яичница-болтунья с помидорами**: взбейте четыре яйца, мягко обжарьте, затем добавьте два нарезанных помидора, щепотку сахара и соль.\n"
"2. **Брокколи с чесноком**: бланшируйте соцветия минуту и обжарьте с ломтиками чеснока на горячей сковороде.\n"
"3. **Суп с яичными хлопьями**: доведите бульон до кипения, тонкой струйкой влейте взбитое яйцо и добавьте зелёный лук.\n\n"
"Сначала поставьте бульон для супа: он будет вариться, пока вы готовите остальное.",
"Скажи это вежливее: Мне нужен отчёт к пятнице.",
"Вот три варианта:\n\n"
"- **Вежливо:** «Не могли бы вы прислать мне отчёт к пятнице?»\n"
"- **Более официально:** «Буду признателен, если вы направите мне отчёт до пятницы.»\n"
"- **Попроще:** «Скинешь отчёт к пятнице? Спасибо!»",
"Посоветуй три книги о личных финансах для начинающих.",
"Вот три хорошие книги для начала, в порядке чтения:\n\n"
"1. **The Psychology of Money**: короткие истории о том, как мы на самом деле обращаемся с деньгами.\n"
"2. **I Will Teach You to Be Rich**: практичный шестинедельный план для счетов, сбережений и инвестиций.\n"
"3. **A Random Walk Down Wall Street**: почему недорогие индексные фонды обыгрывают большинство попыток выбрать акции.\n\n"
"Прежде чем инвестировать, месяц записывайте свои расходы и соберите финансовую подушку."}},
{"id", {
"Akhir pekan ini saya ingin memasak dua hidangan sederhana di rumah untuk dua orang.",
"Berikut tiga hidangan mudah untuk dua orang, semuanya sekitar empat puluh menit:\n\n"
"1. **Tumis tomat telur**: kocok empat telur, masak perlahan, lalu tambahkan dua tomat potong, sejumput gula dan garam.\n"
"2. **Brokoli bawang putih**: rebus kuntum brokoli selama satu menit, lalu tumis dengan irisan bawang putih di wajan panas.\n"
"3. **Sup telur**: didihkan kaldu dengan api kecil, tuang telur kocok perlahan, dan taburi daun bawang.\n\n"
"Mulailah dengan kaldu supnya dulu, supaya mendidih sambil Anda memasak dua hidangan lainnya.",
"Buat kalimat ini terdengar lebih sopan: Saya butuh laporannya paling lambat Jumat.",
"Berikut tiga cara mengatakannya:\n\n"
"- **Sopan:** \"Bisakah Anda mengirimkan laporannya paling lambat hari Jumat?\"\n"
"- **Lebih formal:** \"Saya akan sangat berterima kasih apabila laporan tersebut dapat saya terima paling lambat hari Jumat.\"\n"
"- **Lebih santai:** \"Laporannya bisa dikirim sebelum Jumat? Makasih ya!\"",
"Rekomendasikan tiga buku keuangan pribadi untuk pemula.",
"Berikut tiga buku bagus untuk memulai, sesuai urutan baca:\n\n"
"1. **The Psychology of Money**: kisah-kisah singkat tentang bagaimana kita sebenarnya bersikap terhadap uang.\n"
"2. **I Will Teach You to Be Rich**: rencana praktis enam minggu untuk rekening, tabungan, dan investasi.\n"
"3. **A Random Walk Down Wall Street**: mengapa reksa dana indeks berbiaya rendah mengalahkan sebagian besar pemilihan saham.\n\n"
"Sebelum berinvestasi, mulailah dengan mencatat pengeluaran selama sebulan dan membangun dana darurat."}},
{"vi", {
"Cuối tuần này tôi muốn nấu hai món đơn giản ở nhà cho hai người.",
"Đây là ba món dễ làm cho hai người, tổng cộng khoảng bốn mươi phút:\n\n"
"1. **Trứng xào cà chua**: đánh bốn quả trứng, xào nhẹ tay rồi cho hai quả cà chua cắt miếng, một chút đường và muối.\n"
"2. **Bông cải xanh xào tỏi**: chần bông cải một phút rồi xào nhanh với tỏi lát trên chảo nóng.\n"
"3. **Canh trứng**: đun nước dùng sôi liu riu, rót trứng đánh thành sợi mảnh và rắc hành lá.\n\n"
"Hãy nấu nước dùng trước, để canh sôi trong lúc bạn làm hai món còn lại.",
"Viết câu này lịch sự hơn: Tôi cần bản báo cáo trước thứ Sáu.",
"Đây là ba cách nói:\n\n"
"- **Lịch sự:** \"Anh/chị có thể gửi giúp tôi bản báo cáo trước thứ Sáu được không?\"\n"
"- **Trang trọng hơn:** \"Tôi rất cảm ơn nếu anh/chị có thể gửi bản báo cáo trước thứ Sáu.\"\n"
"- **Thân mật hơn:** \"Gửi mình bản báo cáo trước thứ Sáu nhé? Cảm ơn nha!\"",
"Gợi ý ba cuốn sách tài chính cá nhân cho người mới bắt đầu.",
"Đây là ba cuốn sách hay để bắt đầu, theo thứ tự nên đọc:\n\n"
"1. **The Psychology of Money**: những câu chuyện ngắn về cách chúng ta thật sự ứng xử với tiền bạc.\n"
"2. **I Will Teach You to Be Rich**: kế hoạch thực tế trong sáu tuần cho tài khoản, tiết kiệm và đầu tư.\n"
"3. **A Random Walk Down Wall Street**: vì sao quỹ chỉ số chi phí thấp thắng phần lớn việc tự chọn cổ phiếu.\n\n"
"Trước khi đầu tư, hãy ghi lại chi tiêu trong một tháng và lập một quỹ dự phòng khẩn cấp."}},
{"tr", {
"Bu hafta sonu evde iki kişilik iki basit yemek yapmak istiyorum.",
"İşte iki kişilik, toplamda kırk dakika kadar süren üç kolay yemek:\n\n"
"1. **Domatesli yumurta**: dört yumurtayı çırpın, hafifçe pişirin, ardından doğranmış iki domates, bir tutam şeker ve tuz ekleyin.\n"
"2. **Sarımsaklı brokoli**: brokoli çiçeklerini bir dakika haşlayın, sonra kızgın tavada dilimlenmiş sarımsakla çevirin.\n"
"3. **Yumurtalı çorba**: suyu hafif kaynamaya getirin, çırpılmış yumurtayı ince ince dökün ve yeşil soğanla bitirin.\n\n"
"Önce çorbanın suyunu ocağa koyun; siz diğer ikisini hazırlarken o pişsin.",
"Bunu daha kibar hâle getir: Raporu cumaya kadar istiyorum.",
"İşte üç farklı söyleyiş:\n\n"
"- **Kibar:** \"Raporu cumaya kadar gönderebilir misiniz, lütfen?\"\n"
"- **Daha resmî:** \"Raporu cuma gününe kadar iletebilirseniz çok memnun olurum.\"\n"
"- **Daha rahat:** \"Raporu cumaya kadar atabilir misin? Teşekkürler!\"",
"Yeni başlayanlar için kişisel finans üzerine üç kitap önerir misin?",
"İşte başlamak için okuma sırasına göre üç güzel kitap:\n\n"
"1. **The Psychology of Money**: para karşısında gerçekte nasıl davrandığımıza dair kısa hikâyeler.\n"
"2. **I Will Teach You to Be Rich**: hesaplar, birikim ve yatırım için altı haftalık pratik bir plan.\n"
"3. **A Random Walk Down Wall Street**: düşük maliyetli endeks fonlarının neden çoğu hisse seçiminden iyi sonuç verdiği.\n\n"
"Yatırıma başlamadan önce bir ay boyunca harcamalarınızı not edin ve bir acil durum fonu oluşturun."}},
};
// clang-format on

// Pair i starts kPlacement[i % 3].days before now, at hour 20 - (days % 5) and that minute.
struct Placement {
    // Whole days back from the local date of now. At 1 or more the conversation falls on an
    // earlier date and so before now, whatever the clock says; 0 could give an evening still to
    // come.
    int days;
    int minute;
};
// Works out as 19:14 one day back (20 - 1), 17:41 three days back (20 - 3) and 19:05 six days
// back, where 6 % 5 is 1. The days grow along the table, so the conversations come out newest
// first.
constexpr Placement kPlacement[] = {{1, 14}, {3, 41}, {6, 5}};
// Seconds from a question to its answer: asked at 19:14:00, answered at 19:14:09.
constexpr int kAnswerDelaySecs = 9;

// Looks for an exact match and falls back to the first entry, so English has to stay first in the
// table. A tag is not shortened to its language: pt finds its set, while pt_BR gets English. The
// reference points into the static table, so it does not expire.
const DecoySet& decoySetOf(const QString& tag) {
    for (const auto& set : kDecoySets) {
        if (tag == QLatin1String(set.tag)) return set;
    }
    return kDecoySets[0];
}

// Gives back the folders the scope could name, in a fixed order. The list can be empty, which
// makes either wipe a loop over nothing, and a folder in it need not exist on disk.
QStringList contentFolders(AppScope& scope) {
    QStringList folders;
    for (const Provider<QString>* provider :
         {&deviceDirectoryProvider, &localChatDirectoryProvider, &phoneChatDirectoryProvider}) {
        // The try is inside the loop so that one folder that cannot be resolved leaves the others
        // in the list. Around the loop, a failing first provider would keep the wipe from reaching
        // the content of the other two.
        try {
            folders << scope.read(*provider);
        } catch (const std::exception&) {
            // No such folder on this platform: nothing of it to erase.
        }
    }
    return folders;
}

// Removes the sub-folder whole, so a new kind of file in it needs no change here. The real content
// one level up is not touched.
void eraseDecoy(const QStringList& folders) {
    for (const QString& folder : folders) removeTree(QDir(folder).filePath(kDecoyFolder));
}

void eraseAll(const QStringList& folders) {
    for (const QString& folder : folders) {
        const QDir dir(folder);
        for (const char* name : {"conversations", "chat_groups.json", "memory.json", "mcp.json"}) {
            removeTree(dir.filePath(QString::fromLatin1(name)));
        }
        // The ends of these names vary, so they have to be found by listing. Hidden and System
        // widen the listing to entries that would otherwise be left out. The list is complete
        // before the loop deletes anything, and it is empty when the folder does not exist.
        const QStringList entries =
            dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& entry : entries) {
            // The copies kept aside of lists that did not read back: sealed chat content too.
            if (entry.startsWith(QLatin1String("memory.json.unreadable-")) ||
                entry.startsWith(QLatin1String("mcp.json.unreadable-"))) {
                removeTree(dir.filePath(entry));
            }
        }
    }
    eraseDecoy(folders);
    // Runs once per wipe, not once per folder, and is not part of the decoy wipe.
    cleanRunScripts();
}

// Takes the list by value because a coroutine keeps its parameters in its own frame, while a
// reference could point to a list that is already gone. With no co_await inside, and QCoro
// starting a Task at once, the erasing is done by the time the caller gets the task back.
QCoro::Task<> wipeFolders(QStringList folders) {
    eraseAll(folders);
    co_return;
}

// Same shape as wipeFolders, but real content and run scripts stay.
QCoro::Task<> wipeDecoyFolders(QStringList folders) {
    eraseDecoy(folders);
    co_return;
}

// The caller's copy of the key is its own to clear; this one is cleared on every path.
struct WipedKey {
    // Overwritten with sodium_memzero, which the compiler does not drop as a dead store the way it
    // may drop a memset just before release. A copy made from this string would not be covered, so
    // it is passed on as a view.
    std::string bytes;
    ~WipedKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

// An error in making the folder, sealing or writing reaches the awaiting caller as an exception,
// and files finished before it stay. Each conversation gets a new id that also names its file, so
// a second call adds three files and replaces none. An empty hostChat counts as success with
// nothing written.
QCoro::Task<> seedFolder(std::optional<QString> hostChat, SealFile seal, std::string decoyKey, QString localeTag) {
    // Has to come before the first return, so that the key is also cleared when there is no folder
    // to fill. A throw further down unwinds through it too.
    WipedKey key{std::move(decoyKey)};
    if (!hostChat) co_return;
    const QString folder = QDir(*hostChat).filePath(kDecoyFolder + QLatin1Char('/') + kConversationsFolder);
    std::error_code error;
    // Makes missing parents as well, the host chat folder included, and gives no error for a
    // folder that is already there. It does fail when a plain file stands where the decoy folder
    // should go. The check comes before the loop, so nothing is sealed that could not be stored.
    std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), error);
    if (error) throw std::system_error(error, "cannot create the decoy conversations folder");
    // The clock is read once for the batch, so all dates count back from the same day even if
    // midnight passes during the loop.
    for (const Conversation& conversation : decoyConversations(localeTag, QDateTime::currentDateTime())) {
        const std::string plain = conversation.toJson().dump();
        // The id goes into both the label and the file name, and a file opens only under the label
        // it was sealed with. A reader can therefore build the label from the name, and a file
        // renamed to another id no longer opens under it.
        const std::string sealed =
            seal({.key = key.bytes, .label = QStringLiteral("conversation/") + conversation.id, .plain = plain});
        // Sealing is finished before the file is touched, so a failing seal leaves nothing under
        // this name. If the second conversation fails, the first one's file stays and the third is
        // not started.
        writeFileReplacing(QDir(folder).filePath(conversation.id + QStringLiteral(".json")),
                           QByteArray::fromStdString(sealed));
    }
}

// Turns a folder that cannot be resolved into an empty optional, so seeding ends quietly, just as
// the wipes skip such a folder.
std::optional<QString> hostChatFolder(AppScope& scope) {
    try {
        return scope.read(localChatDirectoryProvider);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QCoro::Task<> nothing() {
    co_return;
}

}  // namespace

// All three members are filled because calling an empty std::function throws
// std::bad_function_call. These can be called and awaited like the real ones, and a key given to
// seed is simply dropped.
ContentStore inertContentStore() {
    return {
        .wipe = [] { return nothing(); },
        .wipeDecoy = [] { return nothing(); },
        .seed = [](std::string, QString) { return nothing(); },
    };
}

// Turns the label into UTF-8 and passes the key and plain text on as the views they came in as.
// Whoever opens the file has to encode the label the same way.
SealFile nativeSealFile() {
    return [](const SealArguments& args) {
        const std::string label = args.label.toStdString();
        return sealFile({.key = args.key, .label = label, .plain = args.plain});
    };
}

// Keeps the address of the scope and asks it for folders at each call, not here, so a store can be
// built while no folder is resolvable. The lambdas are plain functions that pass values to a
// coroutine. As coroutines themselves they would read captures that live in the lambda object and
// could be gone before the task ends.
ContentStore appContentStore(AppScope& scope, SealFile seal) {
    AppScope* at = &scope;
    return {
        .wipe = [at] { return wipeFolders(contentFolders(*at)); },
        .wipeDecoy = [at] { return wipeDecoyFolders(contentFolders(*at)); },
        .seed =
            [at, seal = std::move(seal)](std::string decoyKey, QString localeTag) {
                // The seal function is copied, so the closure can be called again and the task
                // does not depend on the store. The key and the tag are moved on.
                return seedFolder(hostChatFolder(*at), seal, std::move(decoyKey), std::move(localeTag));
            },
    };
}

// Does no file work: the same tag and now give the same texts and times, with new ids on each
// call.
std::vector<Conversation> decoyConversations(const QString& localeTag, const QDateTime& now) {
    const DecoySet& set = decoySetOf(localeTag);
    // Days are counted in the user's zone. At 23:30 UTC on the 19th, a user two hours east is
    // already on the 20th, and one day back is the 19th for them.
    const QDateTime local = now.toLocalTime();
    std::vector<Conversation> conversations;
    for (int pair = 0; pair < 3; ++pair) {
        const Placement placement = kPlacement[pair % 3];
        // The remainder binds before the subtraction, so 6 days give 20 - (6 % 5) = 19. addDays
        // crosses month ends: 3 days back from 2 March 2024 is 28 February.
        const QDateTime asked(local.date().addDays(-placement.days), QTime(20 - placement.days % 5, placement.minute),
                              Qt::LocalTime);
        Conversation conversation;
        conversation.id = Conversation::newId();
        conversation.createdAt = asked;
        // Each entry is role, text and time. Pair 1 takes texts[2] as its question and texts[3] as
        // its answer. The table is decoded as UTF-8; read as Latin-1, the accented and non-Latin
        // texts would come out garbled.
        conversation.messages = {
            {QStringLiteral("user"), QString::fromUtf8(set.texts[2 * pair]), asked},
            {QStringLiteral("assistant"), QString::fromUtf8(set.texts[2 * pair + 1]), asked.addSecs(kAnswerDelaySecs)},
        };
        conversations.push_back(std::move(conversation));
    }
    return conversations;
}

}  // namespace vorblen
